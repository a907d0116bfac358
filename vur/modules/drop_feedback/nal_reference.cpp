// Reference tests of H.264 and HEVC blocks (see nal_reference.h).
#include "nal_reference.h"

namespace vur_drop {

namespace {

/* Reads an RBSP bit by bit from a NAL unit's payload, skipping the
 * emulation-prevention bytes (00 00 03). Reading past the end fails. */
class RbspReader {
public:
    // p is borrowed and must outlive the reader. With bit_ at 0, the first bit() call loads the
    // first byte.
    RbspReader(const uint8_t *p, size_t size) : p_(p), size_(size) {}

    bool bit(unsigned *out)
    {
        if (bit_ == 0) {
            if (pos_ >= size_)
                return false;
            // After two zero bytes a 3 is only padding: 00 00 03 01 reads as 00 00 01. The run
            // restarts at 0, so zeros after the 3 are counted afresh.
            if (zeros_ >= 2 && p_[pos_] == 3) {
                zeros_ = 0;
                if (++pos_ >= size_)
                    return false;
            }
            cur_ = p_[pos_];
            zeros_ = cur_ == 0 ? zeros_ + 1 : 0;
            ++pos_;
            bit_ = 8;
        }
        --bit_;
        *out = (cur_ >> bit_) & 1u;
        return true;
    }

    /* Unsigned Exp-Golomb; values over 32 bits fail. */
    bool ue(uint32_t *out)
    {
        // Counts the zeros before the first 1, then reads as many bits again. For 00101, leading
        // is 2 and v is 1, which gives 3 + 1 = 4.
        unsigned leading = 0, b = 0;
        for (;;) {
            if (!bit(&b))
                return false;
            if (b != 0)
                break;
            // At most 31 zeros keep the shift below the width of the type, and the largest result,
            // 2^32 - 2, still fits.
            if (++leading > 31)
                return false;
        }
        uint32_t v = 0;
        for (unsigned i = 0; i < leading; ++i) {
            if (!bit(&b))
                return false;
            v = (v << 1) | b;
        }
        *out = (1u << leading) - 1u + v;
        return true;
    }

private:
    const uint8_t *p_;
    size_t size_;
    size_t pos_ = 0;
    unsigned bit_ = 0;
    uint8_t cur_ = 0;
    unsigned zeros_ = 0;
};

// Big-endian: 00 00 01 02 gives 258. The caller makes sure that size bytes are there, and up to 4
// of them fit the result.
uint32_t read_length(const uint8_t *p, int size)
{
    uint32_t v = 0;
    for (int i = 0; i < size; ++i)
        v = (v << 8) | p[i];
    return v;
}

} // namespace

NalClassifier::NalClassifier(Codec codec, const uint8_t *extradata, size_t size) : codec_(codec)
{
    if (extradata == nullptr || size == 0 || extradata[0] != 1)
        return; /* none, or Annex B: blocks carry start codes */
    if (codec == Codec::H264) {
        parse_avcc(extradata, size);
    } else if (size >= 23) {
        /* hvcC: lengthSizeMinusOne in the low bits of byte 21. */
        length_size_ = (extradata[21] & 3) + 1;
    }
}

void NalClassifier::parse_avcc(const uint8_t *p, size_t size)
{
    if (size < 7)
        return;
    // Set before the lists are walked, so a record cut short later still gives a usable length
    // size. Units learned up to that point are kept.
    length_size_ = (p[4] & 3) + 1;
    size_t pos = 5;
    /* The SPS list, then the PPS list, each unit after a 16-bit length. */
    for (int list = 0; list < 2; ++list) {
        if (pos >= size)
            return;
        // The SPS count is only the low five bits of its byte; the PPS count takes the whole byte.
        unsigned count = list == 0 ? (p[pos] & 0x1f) : p[pos];
        ++pos;
        for (unsigned i = 0; i < count; ++i) {
            // pos never passes size, so this unsigned subtraction cannot wrap. The same holds for
            // the check of len below.
            if (size - pos < 2)
                return;
            size_t len = read_length(p + pos, 2);
            pos += 2;
            if (size - pos < len)
                return;
            learn_h264(p + pos, len);
            pos += len;
        }
    }
}

void NalClassifier::learn_h264(const uint8_t *unit, size_t size)
{
    if (size < 2)
        return;
    const unsigned type = unit[0] & 0x1f;
    if (type == 7) {
        /* profile_idc, constraint flags and level_idc, then the id. */
        if (size < 5)
            return;
        RbspReader r(unit + 4, size - 4);
        uint32_t id;
        // The range check must come first, because bitset::set throws for an id outside the set.
        if (r.ue(&id) && id < sps_.size())
            sps_.set(id);
    } else if (type == 8) {
        RbspReader r(unit + 1, size - 1);
        uint32_t id, sps;
        // A PPS may arrive before its SPS: the link is stored anyway, and h264_slice_reference()
        // checks that both are known. A repeated id takes the newer link.
        if (r.ue(&id) && r.ue(&sps) && id < pps_.size() && sps < sps_.size()) {
            pps_.set(id);
            pps_sps_[id] = static_cast<uint8_t>(sps);
        }
    }
}

int NalClassifier::h264_slice_reference(const uint8_t *unit, size_t size) const
{
    // Needs size of at least 1, or the subtraction wraps; is_reference() passes no unit shorter
    // than 2 bytes.
    RbspReader r(unit + 1, size - 1);
    uint32_t first_mb, slice_type, pps;
    if (!r.ue(&first_mb) || !r.ue(&slice_type) || !r.ue(&pps))
        return -1;
    if (slice_type > 9 || pps >= pps_.size() || !pps_.test(pps) || !sps_.test(pps_sps_[pps]))
        return -1;
    // The mask picks the two bits of nal_ref_idc: a first byte of 0x41 gives 1, 0x01 gives 0.
    return (unit[0] & 0x60) != 0 ? 1 : 0;
}

bool NalClassifier::is_reference(const uint8_t *buf, size_t size)
{
    // The two-bit field plus one can also give 3, which is refused here along with 0.
    if (length_size_ != 1 && length_size_ != 2 && length_size_ != 4)
        return true;
    bool reference = true;
    const size_t prefix = static_cast<size_t>(length_size_);
    size_t pos = 0;
    while (size - pos >= prefix) {
        const size_t len = read_length(buf + pos, length_size_);
        pos += prefix;
        if (size - pos < len)
            break;
        const uint8_t *unit = buf + pos;
        pos += len;
        if (len < 2)
            continue;
        if (codec_ == Codec::HEVC) {
            // The type sits in bits 1 to 6 of the first byte: 0x02 is type 1 and gives true, 0x00
            // is type 0 and gives false.
            reference = ((unit[0] >> 1) & 0x3f) != 0;
            continue;
        }
        const unsigned type = unit[0] & 0x1f;
        // Learned during the walk, so slices later in the same block can already use these sets.
        if (type == 7 || type == 8) {
            learn_h264(unit, len);
        } else if (type == 1 || type == 2 || type == 5) {
            const int ref = h264_slice_reference(unit, len);
            // A slice that does not parse leaves the answer of the units before it untouched.
            if (ref >= 0)
                reference = ref != 0;
        }
    }
    return reference;
}

} // namespace vur_drop
