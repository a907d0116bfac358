/* Which H.264 and HEVC blocks other pictures refer to, for dropping the
 * others while the player is behind.
 *
 * Engine-free. A classifier is made from an ES's codec and extradata and then
 * asked about each block of that ES:
 *   - the block is a sequence of NAL units, each after a big-endian length
 *     of the stream's NAL length size (from avcC or hvcC extradata); a size
 *     other than 1, 2 or 4, or extradata that is not avcC/hvcC (none at all,
 *     or Annex B start codes), makes every block a reference;
 *   - the walk stops when fewer bytes remain than a length, or than the
 *     unit's length; units shorter than 2 bytes are skipped;
 *   - the answer starts as "reference"; each deciding unit replaces it, so
 *     the last deciding unit of the block wins;
 *   - H.264: a slice unit (types 1, 2 and 5) decides when its header parses
 *     (first_mb_in_slice, slice_type and a pic_parameter_set_id whose PPS
 *     and SPS are known): reference when nal_ref_idc is not 0. SPS and PPS
 *     come from the extradata and from units met in blocks;
 *   - HEVC: every unit decides; non-reference only for nal_unit_type 0
 *     (TRAIL_N).
 *
 * Used on the demux thread only. */
#ifndef VUR_DROP_FEEDBACK_NAL_REFERENCE_H
#define VUR_DROP_FEEDBACK_NAL_REFERENCE_H

#include <bitset>
#include <cstddef>
#include <cstdint>

namespace vur_drop {

enum class Codec { H264, HEVC };

class NalClassifier {
public:
    NalClassifier(Codec codec, const uint8_t *extradata, size_t size);

    /* The NAL length size read from the extradata; 0 when there is none. */
    int length_size() const { return length_size_; }

    /* Whether a block of this ES is to be kept as a reference picture.
     * Learns the parameter sets that the block carries. */
    bool is_reference(const uint8_t *buf, size_t size);

private:
    void parse_avcc(const uint8_t *p, size_t size);
    void learn_h264(const uint8_t *unit, size_t size);
    /* -1: the slice header does not parse; else nal_ref_idc != 0. */
    int h264_slice_reference(const uint8_t *unit, size_t size) const;

    Codec codec_;
    int length_size_ = 0;
    std::bitset<32> sps_;            /* seq_parameter_set_id known */
    std::bitset<256> pps_;           /* pic_parameter_set_id known */
    uint8_t pps_sps_[256] = {};      /* the SPS of each known PPS */
};

} // namespace vur_drop

#endif
