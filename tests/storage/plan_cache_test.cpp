#include "engine/storage/plan_cache.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/storage/chunker.h"
#include "engine/storage/paths.h"
#include "engine/util/blake3.h"
#include "engine/util/error.h"
#include "tests/storage/storage_helpers.h"
#include "tests/support/temp_dir.h"

namespace kavri::storage {
namespace {

namespace fs = std::filesystem;
using kavri::testing::TempDir;
using kavri::testing::write_file;
using records::FileManifest;
using test::as_string;
using test::pattern_bytes;
using Plan = ChunkPlanCache::Plan;

std::vector<std::uint8_t> slice(const std::vector<std::uint8_t>& v, const records::ChunkInfo& c) {
  return {v.begin() + static_cast<long>(c.offset), v.begin() + static_cast<long>(c.offset + c.length)};
}

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.message();
  }
  return "";
}

class PlanCacheFile : public ::testing::Test {
 protected:
  TempDir dir_;
  fs::path file_ = dir_ / "f.bin";
  std::vector<std::uint8_t> v1_ = pattern_bytes(3 * kChunkSize + 10, 1);
  // No settling time: a file written by the test a moment ago is kept.
  ChunkPlanCache cache_{ChunkPlanCache::kDefaultCapacityBytes, std::chrono::nanoseconds(0)};

  void SetUp() override { write_file(file_, as_string(v1_)); }
  detail::Fd open_file() {
    detail::Fd fd(::open(file_.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(fd);
    return fd;
  }
};

TEST_F(PlanCacheFile, PlanKeptWhileTheFileIsUnchanged) {
  auto fd = open_file();
  Plan first = cache_.plan_for(fd.get(), "f.bin", kChunkSize);
  EXPECT_EQ(*first, build_manifest(dir_.path(), "f.bin", kChunkSize));
  // Another request, on another descriptor of the same file: the same plan.
  auto fd2 = open_file();
  EXPECT_EQ(cache_.plan_for(fd2.get(), "f.bin", kChunkSize), first);
  EXPECT_EQ(cache_.entries(), 1u);
  for (const auto& c : first->chunks) EXPECT_EQ(cache_.read_chunk(fd2.get(), first, c.index), slice(v1_, c));
  EXPECT_EQ(error_of([&] { cache_.read_chunk(fd.get(), first, 4); }), "Requested chunk index out of bounds");
}

// The worst case: the bytes changed and the file's identity did not show it
// (two writes within one tick of the file system's clock). A chunk that
// changed is refused with the chunker's error and the plan dropped; chunks
// that did not change still match the plan and are served.
TEST_F(PlanCacheFile, BytesChangedUnderAKeptPlanAreNeverSent) {
  auto fd = open_file();
  Plan old_plan = cache_.plan_for(fd.get(), "f.bin", kChunkSize);
  std::vector<std::uint8_t> v2 = v1_;
  v2[kChunkSize + 5] ^= 0xff;
  write_file(file_, as_string(v2));
  struct stat st;
  ASSERT_EQ(::fstat(fd.get(), &st), 0);
  cache_.store(file_identity(st), kChunkSize, old_plan);  // as if the identity had not changed

  Plan plan = cache_.plan_for_chunks(fd.get(), "f.bin", kChunkSize);
  ASSERT_EQ(plan, old_plan);
  EXPECT_EQ(cache_.read_chunk(fd.get(), plan, 0), slice(v2, plan->chunks[0]));
  EXPECT_EQ(error_of([&] { cache_.read_chunk(fd.get(), plan, 1); }), "Chunk 1 data corruption: hash mismatch");
  EXPECT_EQ(cache_.entries(), 0u);

  // The next request reads the file afresh.
  Plan fresh = cache_.plan_for(fd.get(), "f.bin", kChunkSize);
  EXPECT_NE(fresh, old_plan);
  EXPECT_EQ(*fresh, build_manifest(dir_.path(), "f.bin", kChunkSize));
  EXPECT_EQ(cache_.read_chunk(fd.get(), fresh, 1), slice(v2, fresh->chunks[1]));
}

// A file rewritten between two chunk requests: whichever plan the second
// request is served from, the bytes sent match that plan's digest for the
// chunk, or nothing is sent.
TEST_F(PlanCacheFile, FileChangedBetweenTwoChunkRequests) {
  struct Change {
    const char* name;
    std::vector<std::uint8_t> bytes;
  } changes[] = {
      {"same size, other bytes", pattern_bytes(v1_.size(), 2)},
      {"longer", pattern_bytes(v1_.size() + 3, 3)},
      {"cut inside chunk 1", pattern_bytes(kChunkSize + 7, 4)},
      {"empty", {}},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change.name);
    write_file(file_, as_string(v1_));
    {
      auto fd = open_file();
      Plan handed_out = cache_.plan_for(fd.get(), "f.bin", kChunkSize);
      Plan plan = cache_.plan_for_chunks(fd.get(), "f.bin", kChunkSize);
      EXPECT_EQ(plan, handed_out);
      EXPECT_EQ(cache_.read_chunk(fd.get(), plan, 0), slice(v1_, plan->chunks[0]));
    }
    write_file(file_, as_string(change.bytes));
    auto fd = open_file();
    Plan plan = cache_.plan_for_chunks(fd.get(), "f.bin", kChunkSize);
    try {
      auto bytes = cache_.read_chunk(fd.get(), plan, 1);
      EXPECT_EQ(blake3(bytes), plan->chunks[1].hash);
      EXPECT_EQ(bytes, slice(change.bytes, plan->chunks[1]));
    } catch (const Error& e) {
      EXPECT_TRUE(e.message() == "Chunk 1 data corruption: hash mismatch" ||
                  e.message() == "Requested chunk index out of bounds" ||
                  e.message() == "failed to fill whole buffer")
          << e.message();
    }
  }
}

// A file changed within the settling time may change again unseen: its
// plan is read afresh for every plan request, while chunk requests use the
// one kept (each chunk is checked against it anyway).
TEST_F(PlanCacheFile, RecentlyChangedFileIsReadAgainForPlans) {
  ChunkPlanCache cache;  // the default settling time
  auto fd = open_file();
  Plan first = cache.plan_for(fd.get(), "f.bin", kChunkSize);
  Plan second = cache.plan_for(fd.get(), "f.bin", kChunkSize);
  EXPECT_NE(first, second);
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(cache.plan_for_chunks(fd.get(), "f.bin", kChunkSize), second);
  EXPECT_EQ(cache.entries(), 1u);

  // With the file settled, a plan request keeps its plan for the next.
  Plan settled = cache_.plan_for(fd.get(), "f.bin", kChunkSize);
  EXPECT_EQ(cache_.plan_for(fd.get(), "f.bin", kChunkSize), settled);
  EXPECT_EQ(cache_.plan_for_chunks(fd.get(), "f.bin", kChunkSize), settled);
}

// A plan kept only for chunks is not handed out, and is replaced by the one
// read for the plan request.
TEST(ChunkPlanCache, UnsettledPlansServeChunksOnly) {
  ChunkPlanCache cache;
  const FileIdentity id{1, 2, 3, 4, 5};
  auto p = std::make_shared<FileManifest>();
  cache.store(id, kChunkSize, p, /*settled=*/false);
  EXPECT_EQ(cache.find(id, kChunkSize, /*settled=*/true), nullptr);
  EXPECT_EQ(cache.find(id, kChunkSize), p);
  auto q = std::make_shared<FileManifest>();
  cache.store(id, kChunkSize, q);
  EXPECT_EQ(cache.find(id, kChunkSize, /*settled=*/true), q);
  EXPECT_EQ(cache.entries(), 1u);
}

TEST_F(PlanCacheFile, SharedAcrossThreads) {
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        detail::Fd fd(::open(file_.c_str(), O_RDONLY | O_CLOEXEC));
        Plan plan = i % 2 ? cache_.plan_for(fd.get(), "f.bin", kChunkSize)
                          : cache_.plan_for_chunks(fd.get(), "f.bin", kChunkSize);
        auto index = static_cast<std::uint32_t>(i % plan->chunks.size());
        if (cache_.read_chunk(fd.get(), plan, index) != slice(v1_, plan->chunks[index])) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(cache_.entries(), 1u);
}

// ---- keeping and dropping, without files ----

Plan plan_of_chunks(std::size_t chunks) {
  auto m = std::make_shared<FileManifest>();
  m->chunk_size = kChunkSize;
  m->chunks.resize(chunks);
  return m;
}

FileIdentity id_of(std::uint64_t inode) { return FileIdentity{1, inode, 100, 5, 6}; }

// A plan read elsewhere (by the folder scan) is kept by the rules of the
// cache's own reads: not at all when the file changed while it was read,
// for chunks only when the file had not been still for the settling time
// when the read started, else to be handed out.
TEST(ChunkPlanCache, PlansReadElsewhereAreKeptByTheSameRules) {
  const std::int64_t second = 1'000'000'000;
  ChunkPlanCache cache(ChunkPlanCache::kDefaultCapacityBytes, std::chrono::seconds(2));
  const FileIdentity id{1, 2, 3, 10 * second, 10 * second};
  FileIdentity changed = id;
  changed.ctime_ns += 1;
  EXPECT_FALSE(cache.settled(id, 12 * second));
  EXPECT_TRUE(cache.settled(id, 12 * second + 1));

  cache.keep_read(id, changed, 20 * second, kChunkSize, plan_of_chunks(1));
  EXPECT_EQ(cache.entries(), 0u) << "changed while it was read";

  Plan early = plan_of_chunks(1);
  cache.keep_read(id, id, 11 * second, kChunkSize, early);
  EXPECT_EQ(cache.find(id, kChunkSize, /*settled=*/true), nullptr);
  EXPECT_EQ(cache.find(id, kChunkSize), early) << "kept for chunks";

  Plan settled = plan_of_chunks(1);
  cache.keep_read(id, id, 20 * second, kChunkSize, settled);
  EXPECT_EQ(cache.find(id, kChunkSize, /*settled=*/true), settled);
  EXPECT_EQ(cache.entries(), 1u);
}

TEST(ChunkPlanCache, AnyFieldOfTheIdentityTellsVersionsApart) {
  const FileIdentity base{1, 2, 3, 4, 5};
  FileIdentity other_device = base, other_inode = base, other_size = base, other_mtime = base, other_ctime = base;
  other_device.device = 9;
  other_inode.inode = 9;
  other_size.size = 9;
  other_mtime.mtime_ns = 9;
  other_ctime.ctime_ns = 9;
  for (const FileIdentity& probe : {other_device, other_inode, other_size, other_mtime, other_ctime}) {
    ChunkPlanCache cache;
    Plan p = plan_of_chunks(1);
    cache.store(base, kChunkSize, p);
    EXPECT_EQ(cache.find(probe, kChunkSize), nullptr);
    EXPECT_EQ(cache.find(base, kChunkSize + 1), nullptr);  // another chunk size
  }
  ChunkPlanCache cache;
  Plan p = plan_of_chunks(1);
  cache.store(base, kChunkSize, p);
  EXPECT_EQ(cache.find(base, kChunkSize), p);
  // A newer version of the same file drops the older one.
  EXPECT_EQ(cache.find(other_size, kChunkSize), nullptr);
  EXPECT_EQ(cache.entries(), 0u);
  EXPECT_EQ(cache.find(base, kChunkSize), nullptr);
}

TEST(ChunkPlanCache, LeastRecentlyUsedGoesFirstAndTheSizeStaysCapped) {
  // Room for two plans of 1000 chunks, not three.
  Plan probe = plan_of_chunks(1000);
  ChunkPlanCache measure;
  measure.store(id_of(99), kChunkSize, probe);
  const std::size_t one = measure.size_bytes();
  ChunkPlanCache cache(2 * one + one / 2);

  Plan a = plan_of_chunks(1000), b = plan_of_chunks(1000), c = plan_of_chunks(1000);
  cache.store(id_of(1), kChunkSize, a);
  cache.store(id_of(2), kChunkSize, b);
  EXPECT_EQ(cache.find(id_of(1), kChunkSize), a);  // a is now the most recent
  cache.store(id_of(3), kChunkSize, c);
  EXPECT_EQ(cache.find(id_of(2), kChunkSize), nullptr);
  EXPECT_EQ(cache.find(id_of(1), kChunkSize), a);
  EXPECT_EQ(cache.find(id_of(3), kChunkSize), c);
  EXPECT_EQ(cache.entries(), 2u);
  EXPECT_LE(cache.size_bytes(), 2 * one + one / 2);

  // A plan larger than the whole cache is not kept, and evicts nothing.
  cache.store(id_of(4), kChunkSize, plan_of_chunks(10000));
  EXPECT_EQ(cache.find(id_of(4), kChunkSize), nullptr);
  EXPECT_EQ(cache.entries(), 2u);

  // Storing a file again replaces its entry; forgetting drops it.
  cache.store(id_of(1), kChunkSize, b);
  EXPECT_EQ(cache.find(id_of(1), kChunkSize), b);
  EXPECT_EQ(cache.entries(), 2u);
  cache.forget(1, 1, kChunkSize);
  EXPECT_EQ(cache.find(id_of(1), kChunkSize), nullptr);
  EXPECT_EQ(cache.entries(), 1u);
  EXPECT_EQ(cache.size_bytes(), one);
}

}  // namespace
}  // namespace kavri::storage
