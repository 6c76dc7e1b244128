#include "internal/services/invoice_archive.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <ctime>
#include <memory>
#include <set>
#include <string>

namespace brivantelo::services {
namespace {

TEST(ArchiveComponentTest, MakesAnySafeFileName) {
  struct Row {
    std::string name;
    std::string value;
    std::string component;
  };
  const std::string long_name = std::string(199, 'a') + "ñb";  // ñ starts at byte 199
  const Row rows[] = {
      {"plain", "F-00001", "F-00001"},
      {"separators", R"(A/B\C:D*E?F"G<H>I|J)", "A-B-C-D-E-F-G-H-I-J"},
      {"control characters",
       "a\tb\nc\x7f"
       "d",
       "a-b-c-d"},
      {"C1 control", "a\u0085b", "a-b"},
      {"format characters", "a\u200bb\u202ec\ufeff", "a-b-c-"},
      {"letters of any script stay", "Peña 株式会社", "Peña 株式会社"},
      {"spaces and dots trimmed", " .. Ana López. ", "Ana López"},
      {"only dots and spaces", " . .. ", "fallback"},
      {"empty", "", "fallback"},
      {"a replaced character is not trimmed", "/..", "-"},
      {"cut at 200 bytes, keeping a character that starts before", long_name + "cd",
       std::string(199, 'a') + "ñ"},
      {"invalid UTF-8",
       "a\xff"
       "b",
       "a\uFFFD"
       "b"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(archiveComponent(row.value, "fallback"), row.component);
  }
  EXPECT_EQ(archiveComponent(std::string(300, 'x'), "f").size(), 200u);
}

void AddEntries(zip_t* zip, int count) {
  static const char kData[] = "%PDF-1.4";
  for (int i = 0; i < count; ++i) {
    zip_source_t* data = zip_source_buffer(zip, kData, sizeof kData - 1, 0);
    const std::string name = "F-" + std::to_string(i) + ".pdf";
    const zip_int64_t index = zip_file_add(zip, name.c_str(), data, ZIP_FL_ENC_UTF_8);
    ASSERT_GE(index, 0);
    // Stored: a compressor per entry is what would make 65,536 entries slow.
    zip_set_file_compression(zip, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
  }
}

// An archive of `count` small entries as libzip writes it, with the current
// time on every entry.
std::string LibzipArchive(int count) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  zip_source_keep(buffer);
  zip_t* zip = zip_open_from_source(buffer, ZIP_CREATE | ZIP_TRUNCATE, &error);
  AddEntries(zip, count);
  EXPECT_EQ(zip_close(zip), 0);
  std::string archive;
  zip_source_open(buffer);
  char chunk[1 << 16];
  for (zip_int64_t n; (n = zip_source_read(buffer, chunk, sizeof chunk)) > 0;) {
    archive.append(chunk, static_cast<size_t>(n));
  }
  zip_source_close(buffer);
  zip_source_free(buffer);
  return archive;
}

// The modification times libzip reads back for the entries, after checking
// that local headers and central directory agree.
std::set<time_t> EntryTimes(const std::string& archive, zip_int64_t& entries) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(archive.data(), archive.size(), 0, &error);
  zip_t* zip = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  std::set<time_t> times;
  if (zip == nullptr) {
    ADD_FAILURE() << zip_error_strerror(&error);
    zip_source_free(source);
    return times;
  }
  entries = zip_get_num_entries(zip, 0);
  for (zip_int64_t i = 0; i < entries; ++i) {
    zip_stat_t st;
    zip_stat_index(zip, static_cast<zip_uint64_t>(i), 0, &st);
    times.insert(st.mtime);
  }
  zip_discard(zip);
  return times;
}

TEST(ClearZipEntryTimesTest, ClearsEveryEntryOfSmallAndZip64Archives) {
  std::string reference = LibzipArchive(1);
  ASSERT_TRUE(clearZipEntryTimes(reference));
  ASSERT_EQ(reference.substr(10, 4), std::string(4, '\0'));
  zip_int64_t count = 0;
  const std::set<time_t> cleared = EntryTimes(reference, count);
  ASSERT_EQ(cleared.size(), 1u);

  // More entries than the classic end record can count: zip64 records.
  for (const int entries : {3, 65'536}) {
    SCOPED_TRACE(entries);
    std::string archive = LibzipArchive(entries);
    const bool zip64 = archive.find("PK\x06\x06") != std::string::npos;
    EXPECT_EQ(zip64, entries > 0xFFFF);
    EXPECT_NE(EntryTimes(archive, count), cleared);
    ASSERT_TRUE(clearZipEntryTimes(archive));
    EXPECT_EQ(EntryTimes(archive, count), cleared);
    EXPECT_EQ(count, entries);
  }
}

TEST(ClearZipEntryTimesTest, RefusesWhatIsNotAWholeArchive) {
  const std::string archive = LibzipArchive(2);
  for (const std::string& broken :
       {std::string(), std::string("PK\x05\x06", 4), archive.substr(0, archive.size() - 1),
        archive + "comment", archive.substr(archive.size() / 2)}) {
    std::string copy = broken;
    EXPECT_FALSE(clearZipEntryTimes(copy)) << broken.size();
  }
}

}  // namespace
}  // namespace brivantelo::services
