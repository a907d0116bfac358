// Charset detection and conversion of external text subtitle files.
#include "subtitle_charset.h"

#include <uchardet.h>

#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>

#include <vlc_demux.h>
#include <vlc_es.h>
#include <vlc_stream.h>

// Guesses the charset of an external text subtitle from its first bytes and makes its texts leave
// the wrapper in UTF-8. vur_subtitle_charset_open is the entry: it peeks, detects, turns the name
// into a plan and builds a vur_subtitle_charset from it. A whole-file plan is carried out right
// there, into a replacement stream. A per-block plan is carried out later, when on_send receives
// blocks of the text streams that on_add remembered. The converter handle cd_ separates the two at
// run time, because it is open only under a per-block plan.
std::optional<std::string> vur_subtitle_bom(const uint8_t *p, size_t n)
{
    if (n >= 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF)
        return "UTF-8";
    if (n >= 2 && p[0] == 0xFF && p[1] == 0xFE)
        return "UTF-16LE";
    if (n >= 2 && p[0] == 0xFE && p[1] == 0xFF)
        return "UTF-16BE";
    // Input too short for a mark also ends here, because each test checks n before it reads the
    // bytes.
    return std::nullopt;
}

std::string vur_subtitle_detect(const uint8_t *data, size_t size)
{
    uchardet_t ud = uchardet_new();
    if (ud == nullptr)
        return "";
    // The last slice is whatever remains: 2500 bytes go in as 1024, 1024 and 452. A nonzero result
    // ends the feeding early, and the name then rests on what went in so far.
    for (size_t at = 0; at < size; at += 1024) {
        const size_t slice = size - at < 1024 ? size - at : 1024;
        if (uchardet_handle_data(ud, reinterpret_cast<const char *>(data + at), slice) != 0)
            break;
    }
    uchardet_data_end(ud);
    const char *name = uchardet_get_charset(ud);
    // The name belongs to the detector, so it is copied before uchardet_delete frees it.
    std::string out = name != nullptr ? name : "";
    uchardet_delete(ud);
    return out;
}

// UTF-8 is tested first, so known is asked only about other, non-empty names. A known
// "WINDOWS-1252" gives PerBlock with from "WINDOWS-1252" and announce "UTF-8"; if known rejects
// it, both strings stay empty and rewrite_add leaves the encoding field as it was.
vur_charset_plan vur_subtitle_plan(const std::string &detected, bool (*known)(const char *))
{
    vur_charset_plan plan;
    const char *n = detected.c_str();
    if (!strcasecmp(n, "UTF-8") || !strcasecmp(n, "utf8")) {
        plan.kind = vur_charset_plan::Announce;
        plan.announce = detected;
    } else if (detected.empty()) {
        plan.kind = vur_charset_plan::Pass; /* nothing recognised: "subsdec-encoding" applies */
    } else if (!known(n)) {
        plan.kind = vur_charset_plan::Pass;
    } else if (!strcasecmp(n, "UTF-16LE") || !strcasecmp(n, "UTF-16BE")) {
        // UTF-16 text is full of zero bytes, which convert() would take for the end of a text, so
        // it cannot go block by block.
        plan.kind = vur_charset_plan::WholeFile;
        plan.from = detected;
        plan.announce = "UTF-8";
    } else {
        plan.kind = vur_charset_plan::PerBlock;
        plan.from = detected;
        plan.announce = "UTF-8";
    }
    return plan;
}

namespace {

// Explicit ASCII ranges keep the result independent of the locale; a byte above 0x7F is not a
// letter here.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_alnum(char c) { return is_alpha(c) || (c >= '0' && c <= '9'); }

// Tests the shape alone, against no list of languages: "zh-Hans" passes, and so does a plain word
// such as "forced".
bool language_shaped(const std::string &s)
{
    size_t i = 0;
    while (i < s.size() && is_alpha(s[i]))
        ++i;
    if (i < 2 || i > 16)
        return false;
    while (i < s.size()) {
        if (s[i] != '-' && s[i] != '_')
            return false;
        size_t j = ++i;
        while (j < s.size() && is_alnum(s[j]))
            ++j;
        // An empty part, as in "en-" or "en--US", is rejected.
        if (j == i)
            return false;
        i = j;
    }
    return true;
}

} // namespace

// For "film.pt-BR.srt" the last dot is at 10 and the one before it at 4, so the five characters
// from 5 on, "pt-BR", are the result. "film.srt" has a single dot and gives nothing.
std::optional<std::string> vur_subtitle_language(const char *path)
{
    if (path == nullptr)
        return std::nullopt;
    std::string name = path;
    const size_t slash = name.find_last_of('/');
    if (slash != std::string::npos)
        name = name.substr(slash + 1);
    const size_t last = name.rfind('.');
    // A name such as ".srt" must stop here: with last at 0, last - 1 below would wrap around and
    // the search would cover the whole name.
    if (last == std::string::npos || last == 0)
        return std::nullopt;
    const size_t before = name.rfind('.', last - 1);
    if (before == std::string::npos)
        return std::nullopt;
    std::string lang = name.substr(before + 1, last - before - 1);
    if (!language_shaped(lang))
        return std::nullopt;
    return lang;
}

char *convert2Utf8(vlc_iconv_t cd, const char *text, size_t count, size_t *unconverted)
{
    *unconverted = count;
    // The bound keeps 6 * count + 1 from overflowing. An empty input is refused too, with
    // *unconverted at 0.
    if (count == 0 || count > (SIZE_MAX - 1) / 6)
        return nullptr;
    char *out = static_cast<char *>(calloc(6 * count + 1, 1));
    if (out == nullptr)
        return nullptr;
    const char *in = text;
    size_t in_left = count;
    char *o = out;
    // The budget leaves out the extra byte of the allocation, so the final NUL fits even when the
    // output fills the budget.
    size_t out_left = 6 * count;
    (void)!vlc_iconv(cd, nullptr, nullptr, nullptr, nullptr); /* initial state */
    const size_t rc = vlc_iconv(cd, &in, &in_left, &o, &out_left);
    *unconverted = in_left;
    // The conversion is all or nothing: an invalid sequence, a cut-off one or a full buffer
    // discards what was already written.
    if (rc == static_cast<size_t>(-1) || in_left != 0) {
        free(out);
        return nullptr;
    }
    *o = '\0';
    return out;
}

std::optional<std::string> vur_convert_whole(vlc_iconv_t cd, const uint8_t *data, size_t size)
{
    std::string out;
    const char *in = reinterpret_cast<const char *>(data);
    size_t in_left = size;
    char buf[4096];
    (void)!vlc_iconv(cd, nullptr, nullptr, nullptr, nullptr);
    // Each round fills buf at most once. E2BIG only means that buf is full, so the loop goes on
    // with the input left.
    while (in_left > 0) {
        char *o = buf;
        size_t out_left = sizeof buf;
        const size_t rc = vlc_iconv(cd, &in, &in_left, &o, &out_left);
        out.append(buf, sizeof buf - out_left);
        if (out.size() > kVurMaxWholeFile)
            return std::nullopt;
        if (rc == static_cast<size_t>(-1) && errno != E2BIG) {
            if (errno == EILSEQ && in_left >= 2) {
                /* An invalid unit becomes U+FFFD; the rest still converts. */
                out.append("\xEF\xBF\xBD");
                in += 2;
                in_left -= 2;
                continue;
            }
            // Reached for an incomplete unit at the end, such as an odd last byte; the text
            // converted so far is still returned.
            break;
        }
    }
    return out;
}

/* ---------------------------------------------------------------- wrapper */

namespace {

bool converter_knows(const char *name)
{
    vlc_iconv_t cd = vlc_iconv_open("UTF-8", name);
    if (cd == reinterpret_cast<vlc_iconv_t>(-1))
        return false;
    vlc_iconv_close(cd);
    return true;
}

// rewrite_add and on_add share this test, so the streams announced as UTF-8 are the ones whose
// blocks get converted.
bool is_text_codec(vlc_fourcc_t c) { return c == VLC_CODEC_SUBT || c == VLC_CODEC_SSA; }

} // namespace

class vur_subtitle_charset final : public vur_wrap_es_hooks {
public:
    vur_subtitle_charset(demux_t *d, vur_charset_plan plan, std::optional<std::string> lang)
        : d_(d), plan_(std::move(plan)), lang_(std::move(lang))
    {
    }
    ~vur_subtitle_charset() override
    {
        if (cd_ != reinterpret_cast<vlc_iconv_t>(-1))
            vlc_iconv_close(cd_);
    }
    // A failed open empties the plan and leaves cd_ at its closed value, so texts pass unconverted
    // and unannounced. The result is true on each path. It must run before the first stream is
    // added, since rewrite_add reads the plan.
    bool open_converter()
    {
        if (plan_.kind != vur_charset_plan::PerBlock)
            return true;
        cd_ = vlc_iconv_open("UTF-8", plan_.from.c_str());
        if (cd_ == reinterpret_cast<vlc_iconv_t>(-1)) {
            msg_Err(d_, "cannot convert from %s", plan_.from.c_str());
            plan_ = vur_charset_plan{}; /* announce nothing: "subsdec-encoding" applies */
        }
        return true;
    }

    // False means that copy was not touched. Otherwise copy holds its own strings, so freeing and
    // replacing them leaves fmt intact. Without a language from the file name, one set by the
    // inner demuxer is cleared.
    bool rewrite_add(const es_format_t *fmt, es_format_t *copy) override
    {
        if (fmt->i_cat != SPU_ES || !is_text_codec(fmt->i_codec))
            return false;
        es_format_Copy(copy, fmt);
        if (!plan_.announce.empty()) {
            free(copy->subs.psz_encoding);
            copy->subs.psz_encoding = strdup(plan_.announce.c_str());
        }
        free(copy->psz_language);
        copy->psz_language = lang_ ? strdup(lang_->c_str()) : nullptr;
        if (lang_)
            msg_Dbg(d_, "detected language %s of subtitle: %s", lang_->c_str(),
                    d_->psz_location ? d_->psz_location : "");
        return true;
    }
    void on_add(es_out_id_t *es, const es_format_t *fmt) override
    {
        if (fmt->i_cat == SPU_ES && is_text_codec(fmt->i_codec))
            text_es_.insert(es);
    }
    // True leaves the chain untouched with the caller; false means that it was consumed here, even
    // if no block survived.
    bool on_send(es_out_t *down, es_out_id_t *es, block_t *block) override
    {
        if (cd_ == reinterpret_cast<vlc_iconv_t>(-1) || text_es_.count(es) == 0)
            return true;
        /* Each block of the chain is one subtitle; the converted ones go on. */
        block_t *kept = nullptr, **tail = &kept;
        while (block != nullptr) {
            // The link is read first because convert() releases the block.
            block_t *next = block->p_next;
            block->p_next = nullptr;
            block_t *conv = convert(block);
            if (conv != nullptr) {
                *tail = conv;
                tail = &conv->p_next;
            }
            block = next;
        }
        if (kept != nullptr)
            es_out_Send(down, es, kept);
        return false;
    }
    void after_send(es_out_t *) override {}
    bool swallow_control(int) override { return false; }
    // Forgetting the pointer keeps a later stream at the same address from being taken for a text
    // stream.
    void on_del(es_out_id_t *es) override { text_es_.erase(es); }

private:
    /* The converted copy of one subtitle block, or NULL (block released). */
    block_t *convert(block_t *b)
    {
        // The length is bounded by the block size, so a block without a NUL is not read past its
        // end.
        size_t len = strnlen(reinterpret_cast<const char *>(b->p_buffer), b->i_buffer);
        size_t unconverted = 0;
        /* The text with its NUL, as the stock demuxer writes it. */
        std::string text(reinterpret_cast<const char *>(b->p_buffer), len);
        char *utf8 = convert2Utf8(cd_, text.c_str(), len + 1, &unconverted);
        // An empty text is dropped like a failed one; the message then shows 0 bytes left.
        if (utf8 == nullptr || utf8[0] == '\0') {
            msg_Err(d_, "failed to convert subtitle encoding %d", static_cast<int>(unconverted));
            free(utf8);
            block_Release(b);
            return nullptr;
        }
        const size_t n = strlen(utf8) + 1;
        block_t *out = block_Alloc(n);
        if (out == nullptr) {
            free(utf8);
            block_Release(b);
            return nullptr;
        }
        memcpy(out->p_buffer, utf8, n);
        free(utf8);
        // Timestamps and flags must be carried over before the old block is released.
        block_CopyProperties(out, b);
        block_Release(b);
        return out;
    }

    demux_t *d_;
    vur_charset_plan plan_;
    std::optional<std::string> lang_;
    vlc_iconv_t cd_ = reinterpret_cast<vlc_iconv_t>(-1);
    std::set<es_out_id_t *> text_es_;
};

// Peeking leaves the read position alone, so the inner demuxer still starts at the first byte.
// Only the whole-file branch consumes d->s, which is why it must supply a replacement. On failure
// the half-built object is deleted and *out stays null.
int vur_subtitle_charset_open(demux_t *d, vur_subtitle_charset **out, stream_t **replacement)
{
    *out = nullptr;
    *replacement = nullptr;
    const uint8_t *peek = nullptr;
    if (vlc_stream_Peek(d->s, &peek, 16) < 16)
        return VLC_ETIMEOUT;
    if (vur_subtitle_bom(peek, 16))
        return VLC_SUCCESS; /* the stock demuxer handles marked files */

    const ssize_t n = vlc_stream_Peek(d->s, &peek, 4096);
    if (n < 16)
        return VLC_ETIMEOUT;
    const std::string detected = vur_subtitle_detect(peek, static_cast<size_t>(n));
    vlc_Log(VLC_OBJECT(d), VLC_MSG_DBG, vlc_module_name, __FILE__, __LINE__, "CheckCode", "Detected charset: %s",
            detected.c_str());

    vur_charset_plan plan = vur_subtitle_plan(detected, converter_knows);
    const char *path = d->psz_file;
    auto *c = new vur_subtitle_charset(d, plan, vur_subtitle_language(path));
    if (plan.kind == vur_charset_plan::WholeFile) {
        /* Byte-oriented line reading would split UTF-16 wrongly: the inner
         * demuxer reads a UTF-8 copy of the whole file. */
        std::string bytes;
        char buf[65536];
        ssize_t got;
        // Reading stops soon after the limit is passed; the size test below then refuses the file.
        while ((got = vlc_stream_Read(d->s, buf, sizeof buf)) > 0 && bytes.size() <= kVurMaxWholeFile)
            bytes.append(buf, static_cast<size_t>(got));
        vlc_iconv_t cd = vlc_iconv_open("UTF-8", plan.from.c_str());
        std::optional<std::string> utf8;
        if (cd != reinterpret_cast<vlc_iconv_t>(-1)) {
            utf8 = vur_convert_whole(cd, reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
            vlc_iconv_close(cd);
        }
        if (!utf8 || bytes.size() > kVurMaxWholeFile) {
            delete c;
            return VLC_ETIMEOUT;
        }
        // The extra byte keeps the request above zero when the converted text is empty.
        auto *mem = static_cast<uint8_t *>(malloc(utf8->size() + 1));
        if (mem == nullptr) {
            delete c;
            return VLC_ENOMEM;
        }
        memcpy(mem, utf8->data(), utf8->size());
        *replacement = vlc_stream_MemoryNew(d, mem, utf8->size(), false);
        // With false as its last argument the stream takes over mem, so mem is freed here only if
        // no stream was made.
        if (*replacement == nullptr) {
            free(mem);
            delete c;
            return VLC_ENOMEM;
        }
    }
    c->open_converter();
    *out = c;
    return VLC_SUCCESS;
}

vur_wrap_es_hooks *vur_subtitle_charset_hooks(vur_subtitle_charset *c) { return c; }

void vur_subtitle_charset_delete(vur_subtitle_charset *c) { delete c; }
