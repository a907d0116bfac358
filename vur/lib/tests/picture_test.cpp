// Counted attachments, pictures made from them and picture lists.
#include "../picture_internal.h"
#include "testbed_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Counted attachments made by the test; released in TearDown.
class Pictures : public ::testing::Test {
protected:
    // The test owns nothing it gets from here: TearDown drops the creator's reference, so a test
    // that calls Release on the result itself would drop it twice. The check is an EXPECT because
    // ASSERT macros need a function that returns void. A null result is still stored, which is
    // fine since Release accepts null.
    vur_input_attachment_t *make(const char *name, const char *mime, const std::string &bytes)
    {
        auto *a = vur_input_attachment_New(name, mime, "", bytes.data(), bytes.size());
        EXPECT_NE(a, nullptr);
        made.push_back(a);
        return a;
    }

    // Runs after a failed ASSERT as well, so the creator's references go even when a test stops
    // halfway.
    void TearDown() override
    {
        for (auto *a : made)
            vur_input_attachment_Release(a);
    }

    std::vector<vur_input_attachment_t *> made;
};

// The lengths are given because the second piece starts with NUL bytes, where a plain literal
// would end at once. The whole is 8 + 8 + 9 = 25 bytes.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + std::string("\0\0\0\rIHDR", 8) + "png-bytes";
const std::string kJpeg = std::string("\xff\xd8\xff\xe0", 4) + "jpeg-bytes";

using tolvan::testbed::slurp;

} // namespace

TEST(Attachment, NewCopiesEverythingAndCountsReferences)
{
    std::string bytes = "abc\0def";
    auto *a = vur_input_attachment_New("cover.png", "image/png", "Cover", bytes.data(), bytes.size());
    ASSERT_NE(a, nullptr);
    bytes[0] = 'X'; // the record holds its own copy
    EXPECT_STREQ(a->psz_name, "cover.png");
    EXPECT_STREQ(a->psz_mime, "image/png");
    EXPECT_STREQ(a->psz_description, "Cover");
    ASSERT_EQ(a->i_data, bytes.size());
    EXPECT_EQ(std::string(static_cast<const char *>(a->p_data), a->i_data), std::string("abc\0def"));
    // New hands its caller one reference.
    EXPECT_EQ(a->refs.load(), 1u);

    // Hold returns its argument, so a reference can be taken within an expression. The count goes
    // 1, 2, 1, and the Release after that is the last one: nothing may read the record from there
    // on.
    EXPECT_EQ(vur_input_attachment_Hold(a), a);
    EXPECT_EQ(a->refs.load(), 2u);
    vur_input_attachment_Release(a);
    EXPECT_EQ(a->refs.load(), 1u);
    vur_input_attachment_Release(a);
    vur_input_attachment_Release(nullptr);
}

TEST(Attachment, MissingTextsBecomeEmptyAndNoDataIsAllowed)
{
    // Null texts are stored as empty strings, so readers of the record can use all three without a
    // null check.
    auto *a = vur_input_attachment_New(nullptr, nullptr, nullptr, nullptr, 0);
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a->psz_name, "");
    EXPECT_STREQ(a->psz_mime, "");
    EXPECT_STREQ(a->psz_description, "");
    EXPECT_EQ(a->i_data, 0u);
    vur_input_attachment_Release(a);
}

TEST_F(Pictures, OnlyPngAndJpegAttachmentsBecomePicturesInOrder)
{
    // One attachment and the picture type expected from it.
    struct Case {
        const char *mime;
        int type; // -1: skipped
    };
    // Rows 1, 3 and 6 become pictures 0, 1 and 2. The skipped rows in between show that the list
    // closes up and keeps the input order.
    const std::vector<Case> cases = {
        {"application/x-truetype-font", -1},
        {"image/png", libvlc_picture_Png},
        {"image/gif", -1},
        {"image/jpeg", libvlc_picture_Jpg},
        {"", -1},
        {"text/plain", -1},
        {"image/png", libvlc_picture_Png},
    };
    std::vector<vur_input_attachment_t *> in;
    // The skipped rows carry PNG bytes too, so only the MIME type can be what rules them out.
    for (const auto &c : cases)
        in.push_back(make("a", c.mime, c.type == libvlc_picture_Jpg ? kJpeg : kPng));

    libvlc_picture_list_t *list = libvlc_picture_list_from_attachments(in.data(), in.size());
    ASSERT_NE(list, nullptr);
    std::vector<int> types;
    size_t pic_index = 0;
    // pic_index moves on only for rows that expect a picture, so it is the position in the list
    // while i is the position in the input.
    for (size_t i = 0; i < cases.size(); ++i) {
        if (cases[i].type < 0)
            continue;
        // Stops the test before it reads past the end of a list that came out too short.
        ASSERT_LT(pic_index, libvlc_picture_list_count(list));
        libvlc_picture_t *pic = libvlc_picture_list_at(list, pic_index++);
        EXPECT_EQ(libvlc_picture_type(pic), cases[i].type);
        // Each picture holds its attachment: the creator's plus one.
        EXPECT_EQ(in[i]->refs.load(), 2u);
    }
    // pic_index is 3 by now; a larger count would mean that a skipped attachment got in.
    EXPECT_EQ(libvlc_picture_list_count(list), pic_index);
    for (size_t i = 0; i < cases.size(); ++i) {
        // A skipped attachment gains no reference, not even one that is kept until the list goes.
        if (cases[i].type < 0) {
            EXPECT_EQ(in[i]->refs.load(), 1u);
        }
    }

    // Nobody retained a picture, so the list's end is the end of its pictures, and each gives back
    // its hold on the attachment.
    libvlc_picture_list_destroy(list);
    for (auto *a : in)
        EXPECT_EQ(a->refs.load(), 1u);
}

TEST_F(Pictures, AttachmentPictureProperties)
{
    auto *a = make("cover.png", "image/png", kPng);
    libvlc_picture_list_t *list = libvlc_picture_list_from_attachments(&a, 1);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(libvlc_picture_list_count(list), 1u);
    const libvlc_picture_t *pic = libvlc_picture_list_at(list, 0);
    // Size, stride and time are all 0 for a picture made from an attachment; only the type and the
    // bytes say something about it.
    EXPECT_EQ(libvlc_picture_get_width(pic), 0u);
    EXPECT_EQ(libvlc_picture_get_height(pic), 0u);
    EXPECT_EQ(libvlc_picture_get_stride(pic), 0u);
    EXPECT_EQ(libvlc_picture_get_time(pic), 0);
    size_t size = 0;
    const unsigned char *buf = libvlc_picture_get_buffer(pic, &size);
    // The picture shares the attachment's bytes instead of copying them.
    EXPECT_EQ(static_cast<const void *>(buf), a->p_data);
    EXPECT_EQ(size, kPng.size());
    libvlc_picture_list_destroy(list);
}

TEST_F(Pictures, ARetainedPictureOutlivesItsListAndAttachment)
{
    // Made directly and not through make(), because this test drops the creator's reference itself
    // and TearDown would drop it again.
    auto *a = vur_input_attachment_New("cover.png", "image/png", "", kPng.data(), kPng.size());
    ASSERT_NE(a, nullptr);
    libvlc_picture_list_t *list = libvlc_picture_list_from_attachments(&a, 1);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(libvlc_picture_list_count(list), 1u);
    libvlc_picture_t *pic = libvlc_picture_list_at(list, 0);
    // Must come before the list is destroyed, which would otherwise end the picture. After the
    // next two releases this reference alone keeps the picture, and through it the attachment's
    // bytes.
    libvlc_picture_retain(pic);
    libvlc_picture_list_destroy(list);
    vur_input_attachment_Release(a); // the creator's reference

    size_t size = 0;
    const unsigned char *buf = libvlc_picture_get_buffer(pic, &size);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(buf), size), kPng);
    libvlc_picture_release(pic);
}

TEST_F(Pictures, SaveWritesExactlyTheAttachmentBytes)
{
    auto *a = make("cover.jpg", "image/jpeg", kJpeg);
    libvlc_picture_list_t *list = libvlc_picture_list_from_attachments(&a, 1);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(libvlc_picture_list_count(list), 1u);
    const libvlc_picture_t *pic = libvlc_picture_list_at(list, 0);

    // The process id keeps test runs that go on at the same time out of each other's directory.
    const fs::path dir = fs::temp_directory_path() / ("vur-picture-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const fs::path out = dir / "cover.jpg";
    {
        // The inner block closes the stream, so the 100 bytes are in the file before the save
        // opens it. The picture has 14, and a save that did not truncate would leave 86 of the old
        // ones behind.
        std::ofstream pre(out, std::ios::binary);
        pre << std::string(100, 'z'); // longer than the picture: must be emptied
    }
    EXPECT_EQ(libvlc_picture_save(pic, out.c_str()), 0);
    EXPECT_EQ(slurp(out), kJpeg);
    // Here the file cannot be opened at all; the next call opens its target but cannot write to
    // it.
    EXPECT_EQ(libvlc_picture_save(pic, (dir / "no-such-dir" / "x.jpg").c_str()), -1);
    EXPECT_EQ(libvlc_picture_save(pic, "/dev/full"), -1); // short write
    fs::remove_all(dir);
    libvlc_picture_list_destroy(list);
}

// With 8-byte pointers, SIZE_MAX / 8 pointers take 2^64 - 8 bytes, which leaves 7 for the rest of
// the list; one pointer fewer leaves 15. Both must be refused just as SIZE_MAX is, and not wrap
// round to a small allocation.
TEST(PictureList, CountsWhoseSizeOverflowsGiveNoList)
{
    // The attachments are never read: the size check comes first.
    for (size_t count : {SIZE_MAX, SIZE_MAX / sizeof(void *), SIZE_MAX / sizeof(void *) - 1})
        EXPECT_EQ(libvlc_picture_list_from_attachments(nullptr, count), nullptr) << count;
}

TEST(PictureList, EmptyListsAndNull)
{
    // No attachments give a real list of length 0, so a null result stands for failure only.
    // Destroy accepts both.
    libvlc_picture_list_t *list = libvlc_picture_list_from_attachments(nullptr, 0);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(libvlc_picture_list_count(list), 0u);
    libvlc_picture_list_destroy(list);
    libvlc_picture_list_destroy(nullptr);
}
