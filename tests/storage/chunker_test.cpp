/*
 * Tests cutting files into fixed-size chunks with BLAKE3 digests and moving chunks in and out of a
 * folder. build_manifest reads a file under a root and gives each chunk's offset, length and hash,
 * plus a whole-file hash compared against b3sum_hex. detail::hash_file is fed from a pipe to force
 * short reads. ReceivedFileCheck checks incoming chunks against a plan and rebuilds the file
 * digest. read_chunk and write_chunk check bytes against a ChunkInfo, and write_chunk and
 * create_directories_below must keep to the root, refusing unsafe paths and symbolic links below
 * it.
 */
#include "engine/storage/chunker.h"
#include "engine/storage/paths.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <thread>
#include <string>
#include <vector>

#include "engine/util/blake3.h"
#include "engine/util/error.h"
#include "engine/util/hex.h"
#include "tests/storage/storage_helpers.h"
#include "tests/support/temp_dir.h"

namespace kavri::storage {
namespace {

namespace fs = std::filesystem;
using kavri::testing::read_file;
using kavri::testing::TempDir;
using kavri::testing::write_file;
using records::ChunkInfo;
using test::as_string;
using test::pattern_bytes;

// A view into v without copying; the caller keeps off + len within v.
std::span<const std::uint8_t> bytes_of(const std::vector<std::uint8_t>& v, std::size_t off,
                                       std::size_t len) {
  return std::span<const std::uint8_t>(v.data() + off, len);
}

// Sizes around 1024 and 262144 (kChunkSize) probe the boundaries; an empty length list is filled
// below by cutting the size into kChunkSize pieces.
TEST(BuildManifest, CutsIntoChunksMatchingB3sum) {
  struct Case {
    std::size_t size;
    std::vector<std::uint32_t> lengths;
  } cases[] = {
      {0, {0}},
      {1, {1}},
      {1023, {1023}},
      {1024, {1024}},
      {1025, {1025}},
      {262143, {262143}},
      {262144, {262144}},
      {262145, {262144, 1}},
      {3 * 262144 + 5, {262144, 262144, 262144, 5}},
      {4 * 262144, {262144, 262144, 262144, 262144}},
      // More than one read block of the file.
      {20 * 262144 + 17, {}},
      // A size that lands nowhere in particular.
      {std::size_t{9} * 262144 + 1 + std::random_device{}() % 262144, {}},
  };
  TempDir dir;
  for (auto& c : cases) {
    SCOPED_TRACE(c.size);
    if (c.lengths.empty()) {
      // For 20 * 262144 + 17 this gives twenty pieces of 262144 and a final 17.
      for (std::size_t left = c.size; left > 0; left -= std::min<std::size_t>(left, kChunkSize))
        c.lengths.push_back(static_cast<std::uint32_t>(std::min<std::size_t>(left, kChunkSize)));
    }
    // Seeding the pattern with the size gives each case different bytes.
    auto data = pattern_bytes(c.size, static_cast<std::uint32_t>(c.size));
    std::string rel = "sub/file-" + std::to_string(c.size);
    write_file(dir / rel, as_string(data));

    auto m = build_manifest(dir.path(), rel, kChunkSize);
    EXPECT_EQ(m.relative_path, rel);
    EXPECT_EQ(m.total_size, c.size);
    EXPECT_EQ(m.chunk_size, kChunkSize);
    // Compared with b3sum's hex for the same file, so the digest is checked against an outside
    // reference, not just against itself.
    EXPECT_EQ(to_hex(m.file_hash), test::b3sum_hex(dir / rel));
    ASSERT_EQ(m.chunks.size(), c.lengths.size());
    std::uint64_t offset = 0;
    for (std::size_t i = 0; i < m.chunks.size(); ++i) {
      const ChunkInfo& ch = m.chunks[i];
      EXPECT_EQ(ch.index, i);
      EXPECT_EQ(ch.offset, offset);
      EXPECT_EQ(ch.length, c.lengths[i]);
      EXPECT_EQ(ch.hash, blake3(bytes_of(data, offset, ch.length)));
      offset += ch.length;
    }
  }
}

TEST(BuildManifest, EmptyFileHasOneEmptyChunk) {
  TempDir dir;
  write_file(dir / "empty", "");
  auto m = build_manifest(dir.path(), "empty", kChunkSize);
  Hash empty = blake3(std::string_view());
  EXPECT_EQ(m.file_hash, empty);
  ASSERT_EQ(m.chunks.size(), 1u);
  // Fields are index, offset, length and hash; an empty file still yields one chunk of length 0,
  // hashed as empty input.
  EXPECT_EQ(m.chunks[0], (ChunkInfo{0, 0, 0, empty}));
}

// Short reads (a pipe hands out what has been written so far) end chunks
// early, so chunks and the file's tree no longer line up; the chunks still
// describe the bytes read and the file digest is still b3sum's.
TEST(BuildManifest, ShortReadsKeepChunksAndDigestRight) {
  // Each list gives the sizes of successive writes into the pipe; they straddle 262144 boundaries,
  // so reads end mid-chunk.
  const std::vector<std::vector<std::size_t>> patterns = {
      {100, 262144 * 2, 5, 262144 - 105, 262144, 7},
      {262144 + 1, 262144 - 1, 262144 * 3},
      {1000, 1000, 1000},
      {262144 - 1, 1},
      {1, 262144 * 4 + 3},
  };
  for (const auto& writes : patterns) {
    std::size_t total = 0;
    for (std::size_t w : writes) total += w;
    auto data = pattern_bytes(total, static_cast<std::uint32_t>(total));
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
    std::thread writer([&] {
      std::size_t pos = 0;
      for (std::size_t w : writes) {
        for (std::size_t done = 0; done < w;) {
          ssize_t n = ::write(fds[1], data.data() + pos + done, w - done);
          if (n <= 0) break;
          done += static_cast<std::size_t>(n);
        }
        pos += w;
        // Let the reader drain the pipe, so the next read ends here.
        int queued = 1;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (queued > 0 && std::chrono::steady_clock::now() < deadline) {
          ::ioctl(fds[1], FIONREAD, &queued);
          std::this_thread::yield();
        }
      }
      ::close(fds[1]);
    });
    std::vector<ChunkInfo> chunks;
    Hash digest = detail::hash_file(fds[0], total, kChunkSize, &chunks);
    writer.join();
    ::close(fds[0]);
    EXPECT_EQ(digest, blake3(data)) << total;
    std::uint64_t offset = 0;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      EXPECT_EQ(chunks[i].index, i);
      EXPECT_EQ(chunks[i].offset, offset);
      // Chunks may be shorter than kChunkSize but never empty or past the total, and together they
      // must tile the data with no gaps.
      ASSERT_LE(chunks[i].length, kChunkSize);
      ASSERT_GT(chunks[i].length, 0u);
      ASSERT_LE(offset + chunks[i].length, total);
      EXPECT_EQ(chunks[i].hash, blake3(bytes_of(data, offset, chunks[i].length)));
      offset += chunks[i].length;
    }
    EXPECT_EQ(offset, total);
  }
}

TEST(BuildManifest, OtherChunkSizes) {
  TempDir dir;
  auto data = pattern_bytes(1000);
  write_file(dir / "f", as_string(data));
  auto m = build_manifest(dir.path(), "f", 300);
  ASSERT_EQ(m.chunks.size(), 4u);
  EXPECT_EQ(m.chunks[3], (ChunkInfo{3, 900, 100, blake3(bytes_of(data, 900, 100))}));
  EXPECT_EQ(m.file_hash, blake3(data));
}

// A received file's chunks are checked against their plan and its digest
// put together from them, in one pass over each chunk where the plan cuts
// the file at whole subtrees of its digest, else in two; either way every
// chunk is checked and the digest is the file's.
TEST(ReceivedFileCheck, ChecksEveryChunkAndGivesTheFilesDigestHoweverTheFileIsCut) {
  const std::vector<std::uint8_t> file = pattern_bytes(5 * 262144 + 333);
  // Cuts the file with the given lengths, repeating the last and clipping the final chunk to what
  // remains. For example {131072, 262144} on 1311053 bytes gives 131072, four of 262144, then
  // 131405.
  auto plan_for = [&](std::vector<std::uint32_t> lengths) {
    records::FileManifest plan;
    plan.total_size = file.size();
    plan.file_hash = blake3(file);
    std::uint64_t at = 0;
    for (std::size_t i = 0; at < file.size(); ++i) {
      std::uint32_t len = lengths[std::min(i, lengths.size() - 1)];
      len = static_cast<std::uint32_t>(std::min<std::uint64_t>(len, file.size() - at));
      plan.chunks.push_back(ChunkInfo{static_cast<std::uint32_t>(i), at, len, blake3(bytes_of(file, at, len))});
      at += len;
    }
    return plan;
  };
  // Returns the Error's message, or an empty string when f does not throw.
  auto error_of = [](const std::function<void()>& f) -> std::string {
    try {
      f();
      return "";
    } catch (const Error& e) {
      return e.message();
    }
  };
  struct Case {
    std::vector<std::uint32_t> lengths;  // the last one repeats
    bool single_pass;
  } cases[] = {
      {{262144}, true},
      {{1024}, true},
      {{1u << 20}, true},
      {{5 * 262144 + 333}, true},  // one chunk
      {{100000}, false},
      {{3072}, false},
      {{1000}, false},
      {{262144, 262144, 100, 262144}, false},
      {{131072, 262144}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "chunks of " << c.lengths.front() << ", " << c.lengths.size()
                                      << " lengths");
    const records::FileManifest plan = plan_for(c.lengths);
    {
      ReceivedFileCheck check(plan);
      EXPECT_EQ(check.single_pass(), c.single_pass);
      for (std::size_t i = 0; i < plan.chunks.size(); ++i)
        check.check(i, bytes_of(file, plan.chunks[i].offset, plan.chunks[i].length));
      EXPECT_EQ(check.file_digest(), blake3(file));
    }
    // A chunk of other bytes, at each place, and one of another length.
    for (std::size_t bad = 0; bad < plan.chunks.size(); bad += std::max<std::size_t>(1, plan.chunks.size() / 3)) {
      ReceivedFileCheck check(plan);
      for (std::size_t i = 0; i < bad; ++i) check.check(i, bytes_of(file, plan.chunks[i].offset, plan.chunks[i].length));
      std::vector<std::uint8_t> changed(file.begin() + static_cast<std::ptrdiff_t>(plan.chunks[bad].offset),
                                        file.begin() + static_cast<std::ptrdiff_t>(plan.chunks[bad].offset +
                                                                                   plan.chunks[bad].length));
      // Flipping the low bit of the last byte keeps the length and changes the hash.
      changed.back() ^= 1;
      EXPECT_EQ(error_of([&] { check.check(bad, changed); }),
                "Incoming chunk " + std::to_string(bad) + " hash mismatch");
      // One byte shorter triggers the length error. The same check object is reused after its
      // first failure, so it must still accept this call.
      changed.pop_back();
      EXPECT_EQ(error_of([&] { check.check(bad, changed); }),
                "Invalid chunk length: expected " + std::to_string(plan.chunks[bad].length) + ", got " +
                    std::to_string(changed.size()));
    }
  }
}

// The message quotes the path with its quote and backslash escaped, so we"ird\name appears as
// "we\"ird\\name"; the cause carries the OS error text and number.
TEST(BuildManifest, MissingFileNamesThePathInDebugForm) {
  TempDir dir;
  std::string rel = "we\"ird\\name";
  try {
    build_manifest(dir.path(), rel, kChunkSize);
    FAIL();
  } catch (const Error& e) {
    std::string full = (dir.path() / rel).native();
    // Only the relative part is escaped here; the temporary directory prefix is taken as having
    // nothing to escape.
    std::string quoted = "\"" + full.substr(0, full.size() - rel.size()) + "we\\\"ird\\\\name\"";
    EXPECT_EQ(e.message(), "Failed to open file for chunking: " + quoted);
    EXPECT_EQ(e.causes(), std::vector<std::string>{"No such file or directory (os error 2)"});
  }
}

class ChunkIo : public ::testing::Test {
 protected:
  TempDir dir_;
  fs::path root_ = dir_ / "root";
  // Two full chunks plus 100 bytes, so three chunks with a short last one.
  std::vector<std::uint8_t> data_ = pattern_bytes(2 * kChunkSize + 100, 9);
  void SetUp() override { write_file(root_ / "src", as_string(data_)); }
  records::FileManifest manifest() { return build_manifest(root_, "src", kChunkSize); }
};

TEST_F(ChunkIo, ReadChunkReturnsVerifiedBytes) {
  auto m = manifest();
  for (const auto& ch : m.chunks)
    EXPECT_EQ(read_chunk(root_ / "src", ch),
              std::vector<std::uint8_t>(data_.begin() + static_cast<long>(ch.offset),
                                        data_.begin() + static_cast<long>(ch.offset + ch.length)));
}

TEST_F(ChunkIo, ReadChunkAfterTheBytesChangedFails) {
  auto m = manifest();
  // The flipped byte at kChunkSize + 10 lies in chunk 1 only, so chunk 0 still reads and chunk 1
  // fails its hash.
  data_[kChunkSize + 10] ^= 1;
  write_file(root_ / "src", as_string(data_));
  EXPECT_NO_THROW(read_chunk(root_ / "src", m.chunks[0]));
  try {
    read_chunk(root_ / "src", m.chunks[1]);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "Chunk 1 data corruption: hash mismatch");
  }
  // Truncating to one chunk leaves chunk 2's range missing.
  fs::resize_file(root_ / "src", kChunkSize);
  EXPECT_THROW(read_chunk(root_ / "src", m.chunks[2]), Error);
  EXPECT_THROW(read_chunk(root_ / "missing", m.chunks[0]), Error);
}

TEST_F(ChunkIo, WriteRefusalsWriteNothing) {
  auto m = manifest();
  const ChunkInfo& ch = m.chunks[0];
  // Each refusal must happen before any folder is made: a short chunk, wrong bytes, a parent step,
  // and an empty path component.
  auto good = bytes_of(data_, 0, kChunkSize);
  auto wrong = pattern_bytes(kChunkSize, 77);
  struct Case {
    std::string rel;
    std::span<const std::uint8_t> bytes;
    std::string message;
  } cases[] = {
      {"new/dir/file", bytes_of(data_, 0, kChunkSize - 1),
       "Invalid chunk length: expected 262144, got 262143"},
      {"new/dir/file", std::span<const std::uint8_t>(wrong), "Incoming chunk 0 hash mismatch"},
      {"../escape", good, "Refusing to write to unsafe path \"../escape\""},
      {"a//b", good, "Refusing to write to unsafe path \"a//b\""},
  };
  for (const auto& c : cases) {
    try {
      write_chunk(root_, c.rel, ch, c.bytes);
      ADD_FAILURE() << c.rel;
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
  EXPECT_FALSE(fs::exists(root_ / "new"));
  EXPECT_FALSE(fs::exists(dir_ / "escape"));

  // A wrong chunk for an existing file leaves it as it was.
  ChunkInfo second = m.chunks[1];
  // Chunk 1's plan with other bytes must fail and leave the existing file byte for byte as it was.
  EXPECT_THROW(write_chunk(root_, "src", second, std::span<const std::uint8_t>(wrong)), Error);
  EXPECT_EQ(read_file(root_ / "src"), as_string(data_));
}

TEST_F(ChunkIo, WritesCreateFoldersAndRebuildTheFileInAnyOrder) {
  auto m = manifest();
  // Writing the last chunk first extends the file past its current end before the earlier ranges
  // are filled.
  for (auto it = m.chunks.rbegin(); it != m.chunks.rend(); ++it)
    write_chunk(root_, "copy/of/src", *it, bytes_of(data_, it->offset, it->length));
  EXPECT_EQ(read_file(root_ / "copy/of/src"), as_string(data_));
}

TEST_F(ChunkIo, WriteIntoALongerFileChangesOnlyTheChunksRange) {
  auto patch = pattern_bytes(1000, 3);
  // Index 5 at offset 1000 need not match any manifest; only bytes 1000 to 1999 change and the
  // file keeps its length.
  ChunkInfo ch{5, 1000, 1000, blake3(patch)};
  write_chunk(root_, "src", ch, patch);
  std::string expect = as_string(data_);
  expect.replace(1000, 1000, as_string(patch));
  EXPECT_EQ(read_file(root_ / "src"), expect);
}

TEST_F(ChunkIo, WriteNeverFollowsALinkBelowTheRoot) {
  write_file(dir_ / "outside" / "target", "precious");
  fs::create_symlink(dir_ / "outside", root_ / "a");
  fs::create_symlink(dir_ / "outside" / "target", root_ / "file-link");
  auto patch = pattern_bytes(8, 4);
  ChunkInfo ch{0, 0, 8, blake3(patch)};
  // a/target goes through a linked folder, a/new/file would be created under it, and file-link is
  // a link to a file; each must be refused with a message naming a symbolic link.
  for (const char* rel : {"a/target", "a/new/file", "file-link"}) {
    try {
      write_chunk(root_, rel, ch, patch);
      ADD_FAILURE() << rel;
    } catch (const Error& e) {
      EXPECT_NE(e.message().find("symbolic link"), std::string::npos) << e.message();
    }
  }
  EXPECT_EQ(read_file(dir_ / "outside" / "target"), "precious");
  EXPECT_FALSE(fs::exists(dir_ / "outside" / "new"));
  // The root itself may be a link.
  fs::create_symlink(root_, dir_ / "root-link");
  // Links are refused only below the root; the root path itself is followed.
  write_chunk(dir_ / "root-link", "via/link", ch, patch);
  EXPECT_EQ(read_file(root_ / "via/link"), as_string(patch));
}

TEST_F(ChunkIo, WriteThroughAFileInPlaceOfAFolderFails) {
  auto patch = pattern_bytes(8, 4);
  ChunkInfo ch{0, 0, 8, blake3(patch)};
  // Using the regular file src as a folder must throw and leave src's bytes untouched.
  EXPECT_THROW(write_chunk(root_, "src/inside", ch, patch), Error);
  EXPECT_EQ(read_file(root_ / "src"), as_string(data_));
}

}  // namespace
}  // namespace kavri::storage

namespace kavri::storage {
namespace {

TEST_F(ChunkIo, WriteCreatesAMissingRootWithItsParents) {
  auto patch = pattern_bytes(8, 4);
  ChunkInfo ch{0, 0, 8, blake3(patch)};
  // Both new and root are created, along with sub below them.
  write_chunk(dir_ / "new" / "root", "sub/file", ch, patch);
  EXPECT_EQ(read_file(dir_ / "new" / "root" / "sub" / "file"), as_string(patch));

  // A root that is a dangling link is not made by following the link.
  fs::create_symlink(dir_ / "nowhere", dir_ / "dangling");
  EXPECT_THROW(write_chunk(dir_ / "dangling", "file", ch, patch), Error);
  EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
}

TEST_F(ChunkIo, CreateDirectoriesBelowTheRoot) {
  create_directories_below(root_, "x/y/z");
  // A second call on existing folders must succeed without error.
  create_directories_below(root_, "x/y/z");  // existing is fine
  EXPECT_TRUE(fs::is_directory(root_ / "x/y/z"));

  fs::create_directories(dir_ / "outside");
  fs::create_symlink(dir_ / "outside", root_ / "a");
  // Refused in turn: going through a linked folder, the link itself, an existing regular file, a
  // parent step, and an empty component; nothing may appear in outside.
  for (const char* rel : {"a/new", "a", "src", "../outside/new", "x//y"})
    EXPECT_THROW(create_directories_below(root_, rel), Error) << rel;
  EXPECT_TRUE(fs::is_empty(dir_ / "outside"));
}

}  // namespace
}  // namespace kavri::storage
