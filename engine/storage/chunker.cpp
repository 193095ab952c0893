#include "engine/storage/chunker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "engine/storage/paths.h"
#include "engine/util/blake3.h"
#include "engine/util/debug_format.h"
#include "engine/util/error.h"

namespace kavri::storage {
namespace {

// Reads are issued in blocks of several chunks: fewer system calls, and the
// whole-file digest sees large spans it can hash with its widest kernels.
constexpr std::size_t kReadBlock = 4u << 20;

std::size_t read_some(int fd, std::uint8_t* buf, std::size_t len) {
  while (true) {
    ssize_t n = ::read(fd, buf, len);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) throw os_error(errno);
  }
}

}  // namespace

namespace detail {
namespace {

// Chunk sizes whose chunks are whole subtrees of the file's BLAKE3 tree.
bool tree_aligned(std::uint32_t chunk_size) {
  std::uint32_t leaves = chunk_size / kBlake3LeafLen;
  return chunk_size % kBlake3LeafLen == 0 && (leaves & (leaves - 1)) == 0;
}

std::size_t read_block_size(std::uint64_t total_size, std::uint32_t chunk_size) {
  // A block is a whole number of chunks; small files get a small buffer.
  std::size_t per_block = std::max<std::size_t>(1, kReadBlock / chunk_size);
  std::uint64_t wanted_chunks = total_size / chunk_size + 1;
  per_block = static_cast<std::size_t>(std::min<std::uint64_t>(per_block, wanted_chunks));
  return per_block * chunk_size;
}

records::ChunkInfo empty_chunk() {
  records::ChunkInfo c;
  c.hash = blake3(std::string_view());
  return c;
}

// The whole-file digest fed byte by byte, for chunk sizes that do not line
// up with the tree and for callers that want no chunks.
Hash hash_file_stream(int fd, std::uint64_t total_size, std::uint32_t chunk_size,
                      std::vector<records::ChunkInfo>* chunks) {
  const std::size_t block = read_block_size(total_size, chunk_size);
  std::unique_ptr<std::uint8_t[]> buf(new std::uint8_t[block]);
  Blake3Hasher whole;
  std::uint64_t offset = 0;
  std::uint32_t index = 0;
  while (true) {
    std::size_t n = read_some(fd, buf.get(), block);
    if (n == 0) break;
    whole.update(std::span<const std::uint8_t>(buf.get(), n));
    if (chunks != nullptr) {
      // A short read ends its chunk early; the next chunk starts right after.
      for (std::size_t pos = 0; pos < n; pos += chunk_size) {
        std::size_t len = std::min<std::size_t>(chunk_size, n - pos);
        records::ChunkInfo c;
        c.index = index++;
        c.offset = offset + pos;
        c.length = static_cast<std::uint32_t>(len);
        c.hash = blake3(std::span<const std::uint8_t>(buf.get() + pos, len));
        chunks->push_back(c);
      }
    }
    offset += n;
  }
  if (chunks != nullptr && total_size == 0 && chunks->empty()) chunks->push_back(empty_chunk());
  return whole.finalize();
}

// Chunk sizes that line up with the tree: each chunk's digest and its
// chaining value as a subtree of the file come from one pass over the
// chunk, and the whole-file digest is put together from the chaining
// values, so no byte is hashed a third time.
//
// The tree is cut into units of one chunk size counted from the file's
// start. As long as every read returns whole chunks, units and chunks are
// the same. A read that ends inside a chunk (at the end of the file, or
// when the file changes under us) leaves the rest of that unit open; when
// more bytes follow, they complete the unit, which is then hashed as a unit
// of its own, apart from the chunks.
Hash hash_file_tree(int fd, std::uint64_t total_size, std::uint32_t chunk_size,
                    std::vector<records::ChunkInfo>& chunks) {
  const std::size_t block = read_block_size(total_size, chunk_size);
  std::unique_ptr<std::uint8_t[]> buf(new std::uint8_t[block]);
  std::vector<ChainingValue> units;
  Hash first_unit_digest{};       // the file's digest when it is one unit
  std::uint64_t stream = 0;       // bytes read so far
  std::uint64_t unit_start = 0;   // file offset of buf[0], a unit boundary
  std::size_t open = 0;           // bytes of the open unit at buf[0]
  struct Hashed { ChainingValue cv; Hash digest; };
  std::optional<Hashed> open_hashed;  // the open unit's values, while they hold

  while (true) {
    const std::size_t n = read_some(fd, buf.get() + open, block - open);
    if (n == 0) break;
    const std::uint8_t* data = buf.get() + open;
    const std::size_t avail = open + n;
    std::size_t rest;  // bytes of the unit left open at the end of this read
    // The next chunk of the file, at `pos` in this read (not yet hashed).
    auto next_chunk = [&](std::size_t pos) {
      records::ChunkInfo c;
      c.index = static_cast<std::uint32_t>(chunks.size());
      c.offset = stream + pos;
      c.length = static_cast<std::uint32_t>(std::min<std::size_t>(chunk_size, n - pos));
      return c;
    };
    if (open == 0) {
      // Chunks are units here; the last one of the read may be short.
      for (std::size_t pos = 0; pos < n; pos += chunk_size) {
        records::ChunkInfo c = next_chunk(pos);
        const std::size_t len = c.length;
        ChainingValue cv;
        c.hash = blake3_with_subtree_cv(std::span<const std::uint8_t>(data + pos, len), c.offset, cv);
        if (c.offset == 0) first_unit_digest = c.hash;
        if (len == chunk_size)
          units.push_back(cv);
        else
          open_hashed = Hashed{cv, c.hash};
        chunks.push_back(c);
      }
      rest = n % chunk_size;
    } else {
      // The open unit and this read's chunks no longer coincide.
      open_hashed.reset();
      for (std::size_t pos = 0; pos < n; pos += chunk_size) {
        records::ChunkInfo c = next_chunk(pos);
        c.hash = blake3(std::span<const std::uint8_t>(data + pos, c.length));
        chunks.push_back(c);
      }
      std::size_t pos = 0;
      for (; avail - pos >= chunk_size; pos += chunk_size) {
        std::span<const std::uint8_t> unit(buf.get() + pos, chunk_size);
        if (unit_start + pos == 0) {
          ChainingValue cv;
          first_unit_digest = blake3_with_subtree_cv(unit, 0, cv);
          units.push_back(cv);
        } else {
          units.push_back(blake3_subtree_cv(unit, unit_start + pos));
        }
      }
      rest = avail - pos;
    }
    stream += n;
    const std::size_t done = avail - rest;
    if (rest > 0 && done > 0) std::memmove(buf.get(), buf.get() + done, rest);
    unit_start += done;
    open = rest;
  }

  if (open > 0) {
    // The file's last unit.
    std::span<const std::uint8_t> unit(buf.get(), open);
    if (!open_hashed) {
      Hashed h{};
      if (unit_start == 0)
        h.digest = blake3_with_subtree_cv(unit, 0, h.cv);
      else
        h.cv = blake3_subtree_cv(unit, unit_start);
      open_hashed = h;
    }
    if (unit_start == 0) first_unit_digest = open_hashed->digest;
    units.push_back(open_hashed->cv);
  }
  if (units.empty()) {
    // Nothing was read.
    if (total_size == 0) chunks.push_back(empty_chunk());
    return blake3(std::string_view());
  }
  return blake3_combine(units, first_unit_digest);
}

}  // namespace

Hash hash_file(int fd, std::uint64_t total_size, std::uint32_t chunk_size,
               std::vector<records::ChunkInfo>* chunks) {
  if (chunk_size == 0) throw Error("Chunk size must not be zero");
  if (chunks != nullptr && tree_aligned(chunk_size))
    return hash_file_tree(fd, total_size, chunk_size, *chunks);
  return hash_file_stream(fd, total_size, chunk_size, chunks);
}

}  // namespace detail

records::FileManifest build_manifest(const std::filesystem::path& root,
                                     std::string_view relative_path, std::uint32_t chunk_size) {
  std::filesystem::path path = root / relative_path;
  detail::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd)
    throw os_error(errno).context(
        fmt::format("Failed to open file for chunking: {}", debug_str(path.native())));
  return build_manifest(fd.get(), relative_path, chunk_size);
}

records::FileManifest build_manifest(int fd, std::string_view relative_path, std::uint32_t chunk_size) {
  struct stat st;
  if (::fstat(fd, &st) != 0) throw os_error(errno);
  if (::lseek(fd, 0, SEEK_SET) < 0) throw os_error(errno);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

  records::FileManifest m;
  m.relative_path = std::string(relative_path);
  m.total_size = static_cast<std::uint64_t>(st.st_size);
  m.chunk_size = chunk_size;
  m.chunks.reserve(static_cast<std::size_t>(m.total_size / std::max<std::uint32_t>(chunk_size, 1) + 1));
  m.file_hash = detail::hash_file(fd, m.total_size, chunk_size, &m.chunks);
  return m;
}

std::vector<std::uint8_t> read_chunk(const std::filesystem::path& file,
                                     const records::ChunkInfo& chunk) {
  detail::Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw os_error(errno);
  return read_chunk(fd.get(), chunk);
}

std::vector<std::uint8_t> read_chunk(int fd, const records::ChunkInfo& chunk) {
  std::vector<std::uint8_t> out(chunk.length);
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::pread(fd, out.data() + done, out.size() - done,
                        static_cast<off_t>(chunk.offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw os_error(errno);
    }
    if (n == 0) throw Error("failed to fill whole buffer");
    done += static_cast<std::size_t>(n);
  }
  if (blake3(out) != chunk.hash)
    throw Error(fmt::format("Chunk {} data corruption: hash mismatch", chunk.index));
  return out;
}

namespace {

// Opens `relative_path` below `root` for writing without following a link
// below the root; `flags` adds to O_WRONLY.
detail::Fd open_for_writing(const std::filesystem::path& root, std::string_view relative_path,
                            int flags) {
  if (!is_safe_relative_path(relative_path))
    throw Error(fmt::format("Refusing to write to unsafe path {}", debug_str(relative_path)));
  bool create = (flags & O_CREAT) != 0;
  auto parent = detail::open_parent_nofollow(root, relative_path, create);
  if (!parent) throw os_error(ENOENT);
  // O_NOFOLLOW: a link in place of the file itself is refused as well.
  detail::Fd fd(::openat(parent->dir.get(), parent->name.c_str(),
                         O_WRONLY | O_NOFOLLOW | O_CLOEXEC | flags, 0666));
  if (!fd) {
    int e = errno;
    if (e == ELOOP)
      throw Error(fmt::format("Refusing to write through the symbolic link {} below {}",
                              debug_str(relative_path), debug_str(root.native())));
    throw os_error(e);
  }
  return fd;
}

}  // namespace

void write_all_at(int fd, std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw os_error(errno);
    }
    done += static_cast<std::size_t>(n);
  }
}

namespace {

void check_length(const records::ChunkInfo& chunk, std::span<const std::uint8_t> bytes) {
  if (bytes.size() != chunk.length)
    throw Error(
        fmt::format("Invalid chunk length: expected {}, got {}", chunk.length, bytes.size()));
}

Error digest_mismatch(const records::ChunkInfo& chunk) {
  return Error(fmt::format("Incoming chunk {} hash mismatch", chunk.index));
}

}  // namespace

void check_chunk(const records::ChunkInfo& chunk, std::span<const std::uint8_t> bytes) {
  check_length(chunk, bytes);
  if (blake3(bytes) != chunk.hash) throw digest_mismatch(chunk);
}

namespace {

// Whether every chunk of `plan` is a whole subtree of the file's tree: the
// first as long as all but the last, that length a power-of-two multiple of
// the leaf, the last not longer and not empty. A single chunk is the whole
// tree.
bool chunks_are_subtrees(const records::FileManifest& plan) {
  const auto& chunks = plan.chunks;
  if (chunks.empty() || chunks.front().length == 0) return false;
  if (chunks.size() == 1) return true;
  const std::uint32_t unit = chunks.front().length;
  const std::uint32_t leaves = unit / kBlake3LeafLen;
  if (unit % kBlake3LeafLen != 0 || (leaves & (leaves - 1)) != 0) return false;
  for (std::size_t i = 1; i + 1 < chunks.size(); ++i)
    if (chunks[i].length != unit) return false;
  return chunks.back().length > 0 && chunks.back().length <= unit;
}

}  // namespace

ReceivedFileCheck::ReceivedFileCheck(const records::FileManifest& plan)
    : chunks_(plan.chunks), single_pass_(chunks_are_subtrees(plan)) {
  if (single_pass_) cvs_.resize(chunks_.size());
}

void ReceivedFileCheck::check(std::size_t position, std::span<const std::uint8_t> bytes) {
  const records::ChunkInfo& chunk = chunks_.at(position);
  if (!single_pass_) {
    check_chunk(chunk, bytes);
    whole_.update(bytes);
    return;
  }
  check_length(chunk, bytes);
  ChainingValue cv;
  const Hash digest = blake3_with_subtree_cv(bytes, chunk.offset, cv);
  if (digest != chunk.hash) throw digest_mismatch(chunk);
  cvs_[position] = cv;
  if (position == 0) first_digest_ = digest;
}

Hash ReceivedFileCheck::file_digest() const {
  if (!single_pass_) return whole_.finalize();
  return blake3_combine(cvs_, first_digest_);
}

void write_chunk(const std::filesystem::path& root, std::string_view relative_path,
                 const records::ChunkInfo& chunk, std::span<const std::uint8_t> bytes) {
  check_chunk(chunk, bytes);
  detail::Fd fd = open_for_writing(root, relative_path, O_CREAT);
  write_all_at(fd.get(), chunk.offset, bytes);
}

void write_chunk_to(int fd, const records::ChunkInfo& chunk, std::span<const std::uint8_t> bytes) {
  check_chunk(chunk, bytes);
  write_all_at(fd, chunk.offset, bytes);
}

}  // namespace kavri::storage
