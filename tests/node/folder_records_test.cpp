// What a node records about its folders, through real shares and joins: a
// join that fails takes nothing, a folder is known by its directory, files
// that another writer is filling are not offered, and a catalog row that
// cannot be read is named on the sharing side and reported on the joining
// side.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "engine/net/framing.h"
#include "engine/storage/catalog.h"
#include "engine/storage/partial_file.h"
#include "tests/node/node_fixture.h"
#include "tests/storage/left_behind.h"
#include "tests/support/volumes.h"

namespace kavri::testing {
namespace {

namespace fs = std::filesystem;
using records::SyncMode;

class FolderRecordsTest : public TwoNodes {
 protected:
  std::string share_on(Runtime& runtime, const Node& node, const fs::path& path, const std::string& id) {
    return runtime.block_on(
        share_folder(node, path.string(), id, records::AccessMode::ReadWrite, SyncMode::TwoWay, "tok_" + id));
  }
  std::string share_error(const Node& node, const fs::path& path, const std::string& id) {
    try {
      share_on(*rt, node, path, id);
      return "";
    } catch (const Error& e) {
      return e.message();
    }
  }
  // The catalog rows of `id` in `data`: paths, deletions marked.
  static std::vector<std::string> rows(const fs::path& data, const std::string& id) {
    storage::Catalog catalog = storage::open_catalog(data / (id + ".db"));
    std::vector<std::string> out;
    for (auto& f : storage::list_tracked_files(catalog, id)) out.push_back(f.relative_path);
    for (auto& t : storage::list_tombstones(catalog, id)) out.push_back("deleted " + t.relative_path);
    return out;
  }
  // A share of the console program: a node with the data directory `data`
  // shares `path` as `id`, `b` joins it into `dest`, and the node ends.
  // The share's error, or "" and the join's summary.
  std::pair<std::string, sync::SyncSummary> share_once(const fs::path& data, const fs::path& path,
                                                       const std::string& id, const fs::path& dest) {
    Runtime sharing_rt(2);
    Node sharing = sharing_rt.block_on(start_node(data.string(), 0));
    std::pair<std::string, sync::SyncSummary> out;
    std::string ticket;
    try {
      ticket = share_on(sharing_rt, sharing, path, id);
    } catch (const Error& e) {
      out.first = e.message();
    }
    if (out.first.empty()) out.second = join(ticket, dest);
    sharing = Node{};
    sharing_rt.shutdown();
    return out;
  }
  static constexpr const char* kAfresh =
      "; either way it starts afresh as a new folder, and joiners keep their copies of the files shared before";
  static std::string belongs(const std::string& id, const fs::path& recorded, const fs::path& refused,
                             const fs::path& data) {
    if (recorded == refused)
      return "The folder \"" + refused.native() + "\" is now another directory than the one shared as \"" + id +
             "\" in this data directory: share it under another folder ID (-f ID), or remove the record \"" +
             (data / (id + ".root")).native() + "\" to give the ID to it" + kAfresh;
    const std::string r = "\"" + refused.native() + "\"";
    return "Folder ID \"" + id + "\" belongs to the folder \"" + recorded.native() +
           "\" in this data directory, not to " + r + ": share " + r +
           " under another folder ID (-f ID), or remove the record \"" + (data / (id + ".root")).native() +
           "\" to give the ID to " + r + kAfresh;
  }
  // The refusal of the folder `folder` that none of the `tracked` files of
  // `id` confirms; `found` says what is there by name.
  static std::string unconfirmed(const std::string& id, const fs::path& folder, const fs::path& data,
                                 std::size_t tracked, const std::string& found = "") {
    const std::string what =
        tracked == 1 ? "The one file that \"" + id + "\" tracks is not in the folder \"" + folder.native() + "\""
                     : "None of the " + std::to_string(tracked) + " files that \"" + id +
                           "\" tracks is in the folder \"" + folder.native() + "\"";
    return what + found + ", and no volume id tells that it is the folder shared as \"" + id +
           "\" before. If it is, and its files were deleted, moved or renamed, share it under another folder ID "
           "(-f ID), or remove the record \"" + (data / (id + ".root")).native() + "\" to give the ID to it" +
           kAfresh;
  }
};

// A join that fails before the sharer let it in (an address that cannot be
// dialled, a refused Hello) leaves the folder id's record, its catalog rows
// and what the destination holds as they were: the folder that was shared
// under the id shares again.
TEST_F(FolderRecordsTest, AFailedJoinTakesNothing) {
  const fs::path docs = dir / "Docs", dest = dir / "D", data = dir / "c_data";
  write_file(docs / "one.txt", "1");
  write_file(docs / "two.txt", "2");
  {
    Runtime earlier(2);
    Node sharing = earlier.block_on(start_node(data.string(), 0));
    share_on(earlier, sharing, docs, "Docs");
    sharing = Node{};
    earlier.shutdown();
  }
  const std::string record = read_file(data / "Docs.root");
  const std::vector<std::string> shared_rows = {"one.txt", "two.txt"};
  ASSERT_EQ(rows(data, "Docs"), shared_rows);
  // What an earlier receive into the destination left there.
  const std::string left = storage::test::left_behind(data, dest, "x.txt", "half");
  const auto dest_before = tree_of(dest);

  // Another device's folder under the same id.
  write_file(dir / "other" / "o.txt", "other");
  const auto ticket = records::decode_pairing_ticket(share(dir / "other", "Docs"));
  auto unreachable = ticket;
  unreachable.direct_addresses = {*records::SocketAddress::parse("127.0.0.1:0")};
  auto refused = ticket;
  refused.auth_token = "tok_wrong";
  struct Case {
    const char* what;
    records::PairingTicket ticket;
    std::string error;
  };
  const Case cases[] = {
      {"unreachable", unreachable, "Failed to initiate QUIC connection"},
      {"refused", refused, "Handshake rejected: Some(\"Invalid authentication token\")"},
  };
  Node joining = rt->block_on(start_node(data.string(), 0));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      rt->block_on(sync::sync_from_ticket(joining, c.ticket, dest));
      ADD_FAILURE() << "joined";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), c.error);
    }
    EXPECT_EQ(read_file(data / "Docs.root"), record);
    EXPECT_EQ(rows(data, "Docs"), shared_rows);
    EXPECT_EQ(tree_of(dest), dest_before);
    EXPECT_EQ(read_file(dest / left), "half");
  }
  EXPECT_EQ(share_error(joining, docs, "Docs"), "");
  EXPECT_EQ(rows(data, "Docs"), shared_rows);
  joining = Node{};
}

// A folder is its directory. After a first share or join of a folder by
// the path P, the same directory (by P or by another path) is the same
// folder; P leading to another directory (a link pointed elsewhere,
// another volume at the path, which a folder made anew at P stands for) is
// another folder: a share of it is refused, a join gives the id to it. No
// deletion record is written for the first folder's files in either case.
TEST_F(FolderRecordsTest, AFolderIsKnownByItsDirectory) {
  const std::map<std::string, std::string> files = {{"f1", "1"}, {"f2", "2"}, {"f3", "3"}};
  struct Case {
    const char* what;
    bool by_link;  // P is a link to the directory
    // Changes the tree after the first use; returns the path of the second.
    std::function<fs::path(const fs::path& base, const fs::path& p)> change;
    bool same;
  };
  const Case cases[] = {
      {"same directory", true, [](const fs::path&, const fs::path& p) { return p; }, true},
      {"same directory by another path", true, [](const fs::path& base, const fs::path&) { return base / "A"; },
       true},
      {"link retargeted", true,
       [](const fs::path& base, const fs::path& p) {
         fs::create_directories(base / "B");
         fs::remove(p);
         fs::create_symlink(base / "B", p);
         return p;
       },
       false},
      {"another directory at the path", false,
       [](const fs::path& base, const fs::path& p) {
         fs::rename(p, base / "A.old");
         fs::create_directories(p);
         return p;
       },
       false},
  };
  // The second join's sharer: another device's folder under the same id.
  Node other = rt->block_on(start_node((dir / "o_data").string(), 0));
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = "Docs" + std::to_string(++n);
    const fs::path base = dir / id;
    const fs::path p = c.by_link ? base / "L" : base / "A";
    auto make_folder = [&](const fs::path& under) {
      fs::create_directories(under / "A");
      if (c.by_link) fs::create_symlink(under / "A", under / "L");
    };

    // Share: the first share holds the id; the second is of the same
    // folder or refused.
    {
      const fs::path sbase = base / "share";
      make_folder(sbase);
      const fs::path sp = c.by_link ? sbase / "L" : sbase / "A";
      for (const auto& [name, text] : files) write_file(sbase / "A" / name, text);
      EXPECT_EQ(share_error(a, sp, id), "");
      const fs::path second = c.change(sbase, sp);
      EXPECT_EQ(share_error(a, second, id), c.same ? "" : belongs(id, sp, second, dir / "a_data"));
      EXPECT_EQ(rows(dir / "a_data", id), (std::vector<std::string>{"f1", "f2", "f3"}));
    }

    // Join: the first join fills P from a folder that `a` shares; the
    // second joins another device's folder under the same id.
    {
      const std::string jid = id + "j";
      const fs::path jbase = base / "join";
      make_folder(jbase);
      const fs::path jp = c.by_link ? jbase / "L" : jbase / "A";
      const fs::path src = base / "src", other_src = base / "other_src";
      for (const auto& [name, text] : files) write_file(src / name, text);
      write_file(other_src / "g1", "g");
      EXPECT_EQ(join(share_on(*rt, a, src, jid), jp).files_transferred, 3u);
      const std::string first_record = read_file(dir / "b_data" / (jid + ".root"));
      const fs::path second = c.change(jbase, jp);
      auto s = join(share_on(*rt, other, other_src, jid), second);
      EXPECT_EQ(s.files_transferred, 1u);
      EXPECT_EQ(s.files_deleted, 0u);
      if (c.same) {
        EXPECT_EQ(rows(dir / "b_data", jid), (std::vector<std::string>{"f1", "f2", "f3", "g1"}));
        EXPECT_EQ(read_file(dir / "b_data" / (jid + ".root")), first_record);
      } else {
        EXPECT_EQ(rows(dir / "b_data", jid), std::vector<std::string>{"g1"});
        const std::string record = read_file(dir / "b_data" / (jid + ".root"));
        EXPECT_EQ(record.substr(0, record.find('\0')), second.native());
        EXPECT_NE(record, first_record);
      }
      // The first folder's files stay where they are.
      const fs::path first_dir = c.by_link || c.same ? jbase / "A" : jbase / "A.old";
      auto expected = files;
      if (c.same) expected["g1"] = "g";
      EXPECT_EQ(tree_of(first_dir), expected);
    }
  }
  other = Node{};
}

// A file of the temporary form that another writer (here a node with
// another data directory) is filling is not offered or served; one that
// nobody holds is a file like any other.
TEST_F(FolderRecordsTest, FilesThatAnotherWriterIsFillingAreNotOffered) {
  const fs::path src = dir / "src", dest = dir / "dest";
  write_file(src / "a.txt", "a");
  write_file(src / ".y.txt.kavri-part", "the user's");
  fs::create_directories(dir / "w_data");
  storage::detail::Fd at(::open(src.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  storage::PartialFile filling(at.get(), "x.txt", 0644, storage::PartialRecords::open(dir / "w_data"));
  ASSERT_EQ(::pwrite(filling.fd(), "half", 4, 0), 4);
  ASSERT_TRUE(fs::exists(src / filling.temp_name()));

  auto s = join(share(src, "f"), dest);
  EXPECT_EQ(s.files_transferred, 2u);
  EXPECT_EQ(tree_of(dest),
            (std::map<std::string, std::string>{{"a.txt", "a"}, {".y.txt.kavri-part", "the user's"}}));

  // Asked for by name, it is not served either.
  auto addr = *records::SocketAddress::parse("127.0.0.1:" + std::to_string(a.transport->local_port));
  const std::string name = filling.temp_name();
  auto planned = [&](const std::string& rel) {
    return rt->block_on([&]() -> asio::awaitable<bool> {
      auto connecting = net::connect_to_peer(*b.transport, addr, a.node_id);
      auto conn = co_await std::move(connecting);
      auto hello = net::send_request(conn, records::Hello{b.node_id, "f", "tok_secret"});
      co_await std::move(hello);
      auto op = net::send_request(conn, records::RequestChunkPlan{"f", rel});
      auto reply = co_await std::move(op);
      auto* plan = std::get_if<records::ChunkPlanResponse>(&reply);
      co_return plan != nullptr && plan->manifest.has_value();
    }());
  };
  EXPECT_FALSE(planned(name));
  EXPECT_TRUE(planned(".y.txt.kavri-part"));
}

// A row of the sharer's catalog that cannot be read: the sharing side logs
// an error naming the catalog and the row, the joining side's error says
// that the sharer's catalog is damaged.
TEST_F(FolderRecordsTest, ADamagedCatalogRowIsNamedOnBothSides) {
  const fs::path src = dir / "src";
  write_file(src / "a.txt", "a");
  const auto ticket = records::decode_pairing_ticket(share(src, "f"));
  {
    storage::Catalog catalog = storage::open_catalog(dir / "a_data" / "f.db");
    storage::Statement insert =
        catalog.prepare("INSERT INTO tombstones VALUES ('f', 'gone.txt', x'00', 0, 'local')");
    insert.run();
  }
  EXPECT_EQ(join_error(ticket, dir / "dest"),
            "The sharer's catalog of folder \"f\" is damaged: a row of it cannot be read (the sharing device's "
            "log names it)");
  std::vector<std::string> errors;
  std::string all;
  for (const auto& e : sink->events()) {
    if (e.level == log::Level::error) errors.push_back(e.message);
    all += e.message + "\n";
  }
  ASSERT_EQ(errors.size(), 1u) << all;
  const std::string& logged = errors[0];
  const std::string catalog = (dir / "a_data" / "f.db").native();
  EXPECT_EQ(logged.rfind("The catalog \"" + catalog + "\" of folder \"f\" is damaged\n", 0), 0u) << logged;
  EXPECT_NE(logged.find("The row for \"gone.txt\" of the table tombstones cannot be read"), std::string::npos)
      << logged;
  EXPECT_NE(logged.find("deleted_hash (column 2) holds a hash of 1 bytes, expected 32"), std::string::npos)
      << logged;
}

// A folder whose user deleted every file, moved them all into a subfolder
// or renamed its only file, on a volume that says it is the folder (its
// volume's id, the mount it was shared under), is the folder: its share,
// started anew or running, is accepted and its joiners hear the changes.
// The same folder mounted anew on a volume without an id (a memory file
// system here; FUSE and network ones alike) is confirmed by nothing: the
// share is refused, saying what it found, and changes nothing.
TEST_F(FolderRecordsTest, AFolderItsUserEmptiedOrReorganisedIsHeardWhereItsVolumeConfirmsIt) {
  for (const char* type : {"ext4", "tmpfs"}) {
    const std::string why = std::string(type) == "ext4" ? volume_skip_reason(type) : mount_skip_reason(type);
    if (!why.empty()) GTEST_SKIP() << why;
  }
  struct Change {
    const char* what;
    VolumeEntries before;
    std::function<void(const fs::path&)> change;
    std::uint64_t transferred, deleted;
    std::string refusal_start;  // of the refusal where nothing confirms the folder
  };
  const VolumeEntries two = {{"Photos", "<dir>"}, {"Photos/p1.jpg", "1"}, {"Photos/p2.jpg", "2"}};
  const Change changes[] = {
      {"deleted all", two,
       [](const fs::path& f) {
         fs::remove(f / "p1.jpg");
         fs::remove(f / "p2.jpg");
       },
       0, 2, "None of the 2 files"},
      {"moved all into a subfolder", two,
       [](const fs::path& f) {
         fs::create_directories(f / "old");
         fs::rename(f / "p1.jpg", f / "old" / "p1.jpg");
         fs::rename(f / "p2.jpg", f / "old" / "p2.jpg");
       },
       2, 2, "None of the 2 files"},
      {"renamed the only file", {{"Photos", "<dir>"}, {"Photos/only.jpg", "1"}},
       [](const fs::path& f) { fs::rename(f / "only.jpg", f / "renamed.jpg"); }, 1, 1, "The one file"},
  };
  struct Volume {
    const char* what;
    const char* type;
    bool anew;       // mounted anew before the share goes on
    bool confirmed;  // what confirms the folder: its volume's id, or its mount
  };
  const Volume volumes[] = {
      {"ext4 mounted anew", "ext4", true, true},
      {"tmpfs, the same mount", "tmpfs", false, true},
      {"tmpfs mounted anew", "tmpfs", true, false},
  };
  int n = 0;
  for (const bool running : {false, true}) {
    for (const Volume& v : volumes) {
      for (const Change& c : changes) {
        SCOPED_TRACE(std::string(running ? "running share, " : "share started anew, ") + v.what + ", " + c.what);
        const std::string id = "Re" + std::to_string(++n);
        const fs::path base = dir / id, mount_point = base / "M", shared = mount_point / "Photos",
                       data = running ? dir / "a_data" : base / "s_data", dest = base / "J";
        fs::create_directories(mount_point);
        std::optional<LoopDevice> slot;
        std::optional<MountedVolume> mounted;
        if (std::string(v.type) == "ext4") {
          make_volume_image(base / "stick.img", "mkfs.ext4 -q -F", 8, c.before);
          slot.emplace(base / "stick.img", /*read_only=*/false);
          mounted.emplace(*slot, mount_point, "ext4", /*read_only=*/false);
        } else {
          mounted.emplace(mount_point, "tmpfs");
          put_entries(mount_point, c.before);
        }
        std::string ticket;
        if (running) {
          ticket = share_on(*rt, a, shared, id);
          EXPECT_EQ(join(ticket, dest).files_transferred, c.before.size() - 1);
        } else {
          auto [error, summary] = share_once(data, shared, id, dest);
          ASSERT_EQ(error, "");
          EXPECT_EQ(summary.files_transferred, c.before.size() - 1);
        }
        const auto joined = tree_of(dest);
        const std::string record = read_file(data / (id + ".root"));
        const auto rows_before = rows(data, id);
        c.change(shared);
        if (v.anew) mount_anew(mount_point);
        std::string error;
        sync::SyncSummary summary;
        if (running) {
          try {
            summary = join(ticket, dest);
          } catch (const Error& e) {
            error = e.message();
          }
        } else {
          std::tie(error, summary) = share_once(data, shared, id, dest);
        }
        if (v.confirmed) {
          EXPECT_EQ(error, "");
          EXPECT_EQ(summary.files_transferred, c.transferred);
          EXPECT_EQ(summary.files_deleted, c.deleted);
          EXPECT_EQ(tree_of(dest), tree_of(shared));
        } else {
          const std::string refusal = unconfirmed(id, shared, data, c.deleted);
          ASSERT_EQ(refusal.rfind(c.refusal_start, 0), 0u);
          if (running) {
            // The joiner's read fails; the sharer's log says why.
            EXPECT_EQ(error, "stream finished early");
            const auto logged = sink->matching("Refused a manifest request for folder \"" + id + "\"");
            ASSERT_EQ(logged.size(), 1u);
            EXPECT_NE(logged[0].find(refusal), std::string::npos) << logged[0];
          } else {
            EXPECT_EQ(error, refusal);
          }
          EXPECT_EQ(summary.files_deleted, 0u);
          EXPECT_EQ(tree_of(dest), joined);
          EXPECT_EQ(read_file(data / (id + ".root")), record);
          EXPECT_EQ(rows(data, id), rows_before);
        }
      }
    }
  }
}

// A share refused for a record made before volume ids (the root's text
// alone, or with the directory's device and inode) leaves the record byte
// for byte as it was: another stick in the slot (same device and inode
// numbers) whose files do not confirm it, with none of the folder's names
// or one of them with other bytes, is refused, and the real stick, back in
// the slot, is then accepted, and only then does the record gain the
// volume's id.
TEST_F(FolderRecordsTest, ARefusedShareLeavesTheRecordAsItWas) {
  if (const std::string why = volume_skip_reason("ext4"); !why.empty()) GTEST_SKIP() << why;
  const VolumeEntries stick1 = {{"Photos", "<dir>"}, {"Photos/p1.jpg", "1"}, {"Photos/p2.jpg", "2"},
                                {"Photos/p3.jpg", "3"}};
  struct Case {
    const char* what;
    bool text_only;  // else the text and the directory's device and inode
    VolumeEntries stick2;
    std::string found;
  };
  const VolumeEntries no_name = {{"Photos", "<dir>"}, {"Photos/other.txt", "o"}};
  const VolumeEntries one_name = {{"Photos", "<dir>"}, {"Photos/other.txt", "o"}, {"Photos/p1.jpg", "stick 2"}};
  const std::string by_name = " (one is there by name, with another size or modification time)";
  const Case cases[] = {
      {"text only, none of its names", true, no_name, ""},
      {"text only, one of its names", true, one_name, by_name},
      {"no volume id, none of its names", false, no_name, ""},
      {"no volume id, one of its names", false, one_name, by_name},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = "Old" + std::to_string(++n);
    const fs::path base = dir / id, mount_point = base / "M", shared = mount_point / "Photos",
                   data = base / "s_data", dest = base / "J";
    fs::create_directories(mount_point);
    make_volume_image(base / "stick1.img", "mkfs.ext4 -q -F", 8, stick1);
    make_volume_image(base / "stick2.img", "mkfs.ext4 -q -F", 8, c.stick2);
    LoopDevice slot(base / "stick1.img");
    {
      MountedVolume mounted(slot, mount_point, "ext4");
      ASSERT_EQ(share_once(data, shared, id, dest).first, "");
    }
    const std::string full = read_file(data / (id + ".root"));
    const std::size_t second = full.find('\0', full.find('\0') + 1);
    ASSERT_NE(second, std::string::npos) << "no volume id in the record";
    const std::string older = c.text_only ? full.substr(0, full.find('\0')) : full.substr(0, second);
    write_file(data / (id + ".root"), older);
    const auto joined = tree_of(dest);
    const auto rows_before = rows(data, id);

    slot.change_image(base / "stick2.img");
    {
      MountedVolume mounted(slot, mount_point, "ext4");
      auto [error, summary] = share_once(data, shared, id, dest);
      EXPECT_EQ(error, unconfirmed(id, shared, data, 3, c.found));
      EXPECT_EQ(summary.files_deleted, 0u);
    }
    EXPECT_EQ(read_file(data / (id + ".root")), older);
    EXPECT_EQ(rows(data, id), rows_before);
    EXPECT_EQ(tree_of(dest), joined);

    slot.change_image(base / "stick1.img");
    {
      MountedVolume mounted(slot, mount_point, "ext4");
      auto [error, summary] = share_once(data, shared, id, dest);
      EXPECT_EQ(error, "");
      EXPECT_EQ(summary.files_deleted, 0u);
    }
    EXPECT_EQ(tree_of(dest), joined);
    EXPECT_EQ(read_file(data / (id + ".root")), full);
  }
}

// On a volume without an id (a memory file system, an ext4 image through
// FUSE; network ones alike), another volume in the slot that holds one of
// the folder's names with other bytes, size and time, and looks alike to
// its device and inode numbers, is told apart by the files: a share
// started on it is refused, a running share refuses its joiners' manifest
// requests and says why, and the joiner deletes nothing. The first volume
// back (where it outlives its mount) is served again, with no deletion.
TEST_F(FolderRecordsTest, AnotherVolumeWithoutAnIdSharingANameDeletesNothing) {
  const VolumeEntries stick1 = {{"Photos", "<dir>"}, {"Photos/p1.jpg", "1"}, {"Photos/p2.jpg", "2"},
                                {"Photos/p3.jpg", "3"}};
  const VolumeEntries stick2 = {{"Photos", "<dir>"}, {"Photos/other.txt", "o"}, {"Photos/p1.jpg", "stick 2"}};
  struct Kind {
    const char* what;
    bool fuse;  // else tmpfs
  };
  std::string skipped;
  int made = 0;
  for (const Kind kind : {Kind{"tmpfs", false}, Kind{"fuse2fs", true}}) {
    std::string why = kind.fuse ? fuse_skip_reason() : mount_skip_reason("tmpfs");
    if (why.empty() && kind.fuse) why = volume_skip_reason("ext4");
    if (!why.empty()) {
      skipped += std::string(skipped.empty() ? "" : "; ") + kind.what + ": " + why;
      continue;
    }
    for (const bool running : {false, true}) {
      SCOPED_TRACE(std::string(kind.what) + (running ? ", running share" : ", share started anew"));
      const std::string id = std::string(kind.fuse ? "Fuse" : "Mem") + (running ? "Running" : "Started");
      const fs::path base = dir / id, mount_point = base / "M", shared = mount_point / "Photos",
                     data = running ? dir / "a_data" : base / "s_data", dest = base / "J";
      std::optional<MountedVolume> memory;
      std::optional<FuseVolume> fuse;
      fs::create_directories(mount_point);
      if (kind.fuse) {
        make_volume_image(base / "stick1.img", "mkfs.ext4 -q -F", 8, stick1);
        make_volume_image(base / "stick2.img", "mkfs.ext4 -q -F", 8, stick2);
        fuse.emplace(base / "stick1.img", mount_point);
      } else {
        memory.emplace(mount_point, "tmpfs");
        put_entries(mount_point, stick1);
      }
      ++made;
      struct stat first;
      ASSERT_EQ(::stat(shared.c_str(), &first), 0);
      std::string ticket;
      if (running) {
        ticket = share_on(*rt, a, shared, id);
        EXPECT_EQ(join(ticket, dest).files_transferred, 3u);
      } else {
        ASSERT_EQ(share_once(data, shared, id, dest).first, "");
      }
      const auto joined = tree_of(dest);
      const auto rows_before = rows(data, id);
      const std::string record = read_file(data / (id + ".root"));

      // What makes the two volumes look alike: the same device and inode
      // numbers, which the system gives again once the first is gone.
      bool alike = false;
      if (kind.fuse) {
        for (int attempt = 0; attempt < 20 && !alike; ++attempt) {
          fuse.reset();
          fuse.emplace(base / "stick2.img", mount_point);
          struct stat second;
          ASSERT_EQ(::stat(shared.c_str(), &second), 0);
          alike = second.st_dev == first.st_dev && second.st_ino == first.st_ino;
        }
      } else {
        alike = remount_alike(memory, mount_point, "tmpfs", stick2, shared);
      }
      if (!alike) GTEST_SKIP() << "other mounts kept taking the device number of the volume taken out";
      const std::string refusal =
          unconfirmed(id, shared, data, 3, " (one is there by name, with another size or modification time)");
      if (running) {
        EXPECT_EQ(join_error(records::decode_pairing_ticket(ticket), dest), "stream finished early");
        const auto logged = sink->matching("Refused a manifest request for folder \"" + id + "\"");
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_NE(logged[0].find(refusal), std::string::npos) << logged[0];
      } else {
        auto [error, summary] = share_once(data, shared, id, dest);
        EXPECT_EQ(error, refusal);
        EXPECT_EQ(summary.files_deleted, 0u);
      }
      EXPECT_EQ(tree_of(dest), joined);
      EXPECT_EQ(rows(data, id), rows_before);
      EXPECT_EQ(read_file(data / (id + ".root")), record);
      if (!kind.fuse) continue;

      fuse.reset();
      fuse.emplace(base / "stick1.img", mount_point);
      sync::SyncSummary back;
      if (running) {
        back = join(ticket, dest);
      } else {
        auto [error, summary] = share_once(data, shared, id, dest);
        EXPECT_EQ(error, "");
        back = summary;
      }
      EXPECT_EQ(back.files_deleted, 0u);
      EXPECT_EQ(tree_of(dest), joined);
    }
  }
  if (!skipped.empty()) {
    // Kinds that this machine cannot make are said; none made is a skip.
    if (made == 0) GTEST_SKIP() << skipped;
    std::printf("[     NOTE ] passed over %s\n", skipped.c_str());
  }
}

// Real volumes in one slot: stick 1 is shared (its root, or a first folder
// on it) and joined; stick 2, a volume of the same kind with the same
// device number and, as on every fresh volume of its kind, the same inode
// numbers, comes in through the same loop device at the same mount point,
// and holds one of stick 1's names with the same size and time and other
// bytes, which a stat cannot tell apart. Its share is refused as another
// folder, and the joiner keeps stick 1's files. The volume's own id tells
// them apart: the fsid for ext4, the UUID or serial read from the
// superblock (libblkid) for XFS and vfat.
TEST_F(FolderRecordsTest, AnotherVolumeInTheSameSlotDeletesNothing) {
  struct Case {
    const char* what;
    const char* type;
    const char* stick1;  // how each stick is made
    const char* stick2;
    int size_mb;
    const char* folder;  // shared, below the mount point
  };
  const Case cases[] = {
      {"ext4 root", "ext4", "mkfs.ext4 -q -F", "mkfs.ext4 -q -F", 8, ""},
      {"ext4 first folder", "ext4", "mkfs.ext4 -q -F", "mkfs.ext4 -q -F", 8, "Photos"},
      {"xfs root", "xfs", "mkfs.xfs -q -f", "mkfs.xfs -q -f", 300, ""},
      {"vfat root", "vfat", "mkfs.vfat -i 1A2B3C4D", "mkfs.vfat -i 5E6F7A8B", 8, ""},
  };
  const VolumeEntries stick1 = {{"Photos", "<dir>"},        {"Photos/p1.jpg", "1"}, {"Photos/p2.jpg", "2"},
                                {"Photos/p3.jpg", "3"},     {"p1.jpg", "1"},        {"p2.jpg", "2"},
                                {"p3.jpg", "3"}};
  const VolumeEntries stick2 = {{"Photos", "<dir>"}, {"Photos/p1.jpg", "9"}, {"Photos/q.jpg", "q"},
                                {"p1.jpg", "9"},     {"q.jpg", "q"}};
  int n = 0;
  std::string skipped;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (const std::string why = volume_skip_reason(c.type); !why.empty()) {
      skipped += std::string(skipped.empty() ? "" : "; ") + c.what + ": " + why;
      continue;
    }
    const std::string id = "Photos" + std::to_string(++n);
    const fs::path base = dir / id, mount_point = base / "M", data = base / "s_data", dest = base / "J";
    fs::create_directories(mount_point);
    make_volume_image(base / "stick1.img", c.stick1, c.size_mb, stick1);
    make_volume_image(base / "stick2.img", c.stick2, c.size_mb, stick2);
    const fs::path shared = *c.folder ? mount_point / c.folder : mount_point;
    LoopDevice slot(base / "stick1.img");
    struct stat first;
    {
      MountedVolume mounted(slot, mount_point, c.type);
      ASSERT_EQ(::stat(shared.c_str(), &first), 0);
      auto [error, summary] = share_once(data, shared, id, dest);
      ASSERT_EQ(error, "");
      EXPECT_EQ(summary.files_deleted, 0u);
    }
    const auto joined = tree_of(dest);
    EXPECT_EQ(joined.count("p1.jpg"), 1u);
    const auto rows_before = rows(data, id);
    slot.change_image(base / "stick2.img");
    {
      MountedVolume mounted(slot, mount_point, c.type);
      struct stat second;
      ASSERT_EQ(::stat(shared.c_str(), &second), 0);
      // What makes the two sticks look alike to the device and inode.
      ASSERT_EQ(second.st_dev, first.st_dev);
      ASSERT_EQ(second.st_ino, first.st_ino);
      auto [error, summary] = share_once(data, shared, id, dest);
      EXPECT_EQ(error, belongs(id, shared, shared, data));
      EXPECT_EQ(summary.files_deleted, 0u);
    }
    EXPECT_EQ(tree_of(dest), joined);
    EXPECT_EQ(rows(data, id), rows_before);
  }
  if (!skipped.empty()) {
    // Cases that this machine cannot make are said; none made is a skip.
    if (n == 0) GTEST_SKIP() << skipped;
    std::printf("[     NOTE ] passed over %s\n", skipped.c_str());
  }
}

// A running share whose volume is taken out (the empty mount point stays
// at the path) and then replaced by another one in the same slot (same
// loop device, so the same device number and inode numbers): the rescans
// of the joiner's manifest requests are refused, record nothing, and the
// sharing side says why; the joins delete nothing. Once the first stick is
// back, the folder is served again, still with no deletion. Both the
// volume's root and a first folder on it.
TEST_F(FolderRecordsTest, ARunningShareWhoseVolumeIsSwappedDeletesNothing) {
  if (const std::string why = volume_skip_reason("ext4"); !why.empty()) GTEST_SKIP() << why;
  const VolumeEntries stick1 = {{"Photos", "<dir>"},    {"Photos/p1.jpg", "1"}, {"Photos/p2.jpg", "2"},
                                {"Photos/p3.jpg", "3"}, {"p1.jpg", "1"},        {"p2.jpg", "2"},
                                {"p3.jpg", "3"}};
  const VolumeEntries stick2 = {{"Photos", "<dir>"}, {"Photos/q.jpg", "q"}, {"q.jpg", "q"}};
  for (const char* folder : {"", "Photos"}) {
    SCOPED_TRACE(*folder ? folder : "root");
    const std::string id = std::string("Run") + folder;
    const fs::path base = dir / id, mount_point = base / "M", dest = base / "J";
    const fs::path shared = *folder ? mount_point / folder : mount_point;
    fs::create_directories(mount_point);
    make_volume_image(base / "stick1.img", "mkfs.ext4 -q -F", 8, stick1);
    make_volume_image(base / "stick2.img", "mkfs.ext4 -q -F", 8, stick2);
    LoopDevice slot(base / "stick1.img");
    std::optional<MountedVolume> mounted;
    mounted.emplace(slot, mount_point, "ext4");
    const std::string ticket = share_on(*rt, a, shared, id);
    EXPECT_EQ(join(ticket, dest).files_transferred, *folder ? 3u : 6u);
    const auto joined = tree_of(dest);
    const auto rows_before = rows(dir / "a_data", id);
    const std::string refusal = "Refused a manifest request for folder \"" + id + "\"";
    const std::size_t refusals_before = sink->matching(refusal).size();

    struct Phase {
      const char* what;
      std::function<void()> change;
      bool served;
      // The cause that the sharing side gives for the refusal.
      std::string cause;
    };
    const Phase phases[] = {
        {"stick taken out", [&] { mounted.reset(); }, false,
         *folder ? "" : "The folder \"" + shared.native() + "\" is now another directory than the one shared as \"" +
                            id + "\""},
        {"stick 2 in the slot",
         [&] {
           slot.change_image(base / "stick2.img");
           mounted.emplace(slot, mount_point, "ext4");
         },
         false, "The folder \"" + shared.native() + "\" is now another directory than the one shared as \"" + id + "\""},
        {"stick 1 back",
         [&] {
           mounted.reset();
           slot.change_image(base / "stick1.img");
           mounted.emplace(slot, mount_point, "ext4");
         },
         true, ""},
    };
    std::size_t refusals = refusals_before;
    for (const Phase& phase : phases) {
      SCOPED_TRACE(phase.what);
      phase.change();
      if (phase.served) {
        auto s = join(ticket, dest);
        EXPECT_EQ(s.files_deleted, 0u);
        EXPECT_EQ(s.files_transferred, 0u);
      } else {
        EXPECT_EQ(join_error(records::decode_pairing_ticket(ticket), dest), "stream finished early");
        const auto logged = sink->matching(refusal);
        EXPECT_EQ(logged.size(), ++refusals);
        // A missing first folder is the scan's own error.
        if (!logged.empty() && !phase.cause.empty()) {
          EXPECT_NE(logged.back().find(phase.cause), std::string::npos) << logged.back();
        }
      }
      EXPECT_EQ(tree_of(dest), joined);
      EXPECT_EQ(rows(dir / "a_data", id), rows_before);
    }
  }
}

// The other side of the rule above: a running share on a volume that is
// known to be the one shared, whose user moves every file out of it, is
// the same folder, and its joiners hear of the deletions.
TEST_F(FolderRecordsTest, ARunningShareEmptiedOnItsOwnVolumeIsServedWithItsDeletions) {
  if (const std::string why = volume_skip_reason("ext4"); !why.empty()) GTEST_SKIP() << why;
  const fs::path image = dir / "stick.img", mount_point = dir / "M", dest = dir / "J";
  fs::create_directories(mount_point);
  make_volume_image(image, "mkfs.ext4 -q -F", 8, {{"p1.jpg", "1"}, {"p2.jpg", "2"}});
  LoopDevice slot(image, /*read_only=*/false);
  MountedVolume mounted(slot, mount_point, "ext4", /*read_only=*/false);
  const std::string ticket = share_on(*rt, a, mount_point, "Emptied");
  EXPECT_EQ(join(ticket, dest).files_transferred, 2u);
  fs::remove(mount_point / "p1.jpg");
  fs::remove(mount_point / "p2.jpg");
  EXPECT_EQ(join(ticket, dest).files_deleted, 2u);
  EXPECT_EQ(tree_of(dest), (std::map<std::string, std::string>{{"lost+found", "<dir>"}}));
}

// One ext4 volume through two loop devices in turn (a stick in another
// port, another disk order) at the same mount point: the same folder, both
// its root and a first folder on it. The share is accepted, records no
// deletion, and the record follows the device number.
TEST_F(FolderRecordsTest, TheSameVolumeThroughAnotherDeviceIsTheSameFolder) {
  if (const std::string why = volume_skip_reason("ext4"); !why.empty()) GTEST_SKIP() << why;
  const fs::path image = dir / "stick.img", mount_point = dir / "M";
  fs::create_directories(mount_point);
  make_volume_image(image, "mkfs.ext4 -q -F", 8,
                    {{"Photos", "<dir>"}, {"Photos/p1.jpg", "1"}, {"Photos/p2.jpg", "2"}, {"p3.jpg", "3"}});
  LoopDevice first(image);
  LoopDevice second(image);
  ASSERT_NE(first.number(), second.number());
  for (const char* folder : {"", "Photos"}) {
    SCOPED_TRACE(folder);
    const std::string id = std::string("Vol") + folder;
    const fs::path shared = *folder ? mount_point / folder : mount_point, data = dir / (id + "_data"), dest = dir / (id + "_J");
    {
      MountedVolume mounted(first, mount_point, "ext4");
      auto [error, summary] = share_once(data, shared, id, dest);
      ASSERT_EQ(error, "");
    }
    const auto joined = tree_of(dest);
    const auto rows_before = rows(data, id);
    {
      MountedVolume mounted(second, mount_point, "ext4");
      auto [error, summary] = share_once(data, shared, id, dest);
      EXPECT_EQ(error, "");
      EXPECT_EQ(summary.files_deleted, 0u);
    }
    EXPECT_EQ(tree_of(dest), joined);
    EXPECT_EQ(rows(data, id), rows_before);
    const std::string record = read_file(data / (id + ".root"));
    const std::string id_text = record.substr(record.find('\0') + 1);
    EXPECT_EQ(id_text.substr(0, id_text.find('-') + 1), std::to_string(second.number()) + "-");
  }
}

// A volume mounted inside a shared folder (Media/usb, with a file of the
// folder's own beside it) that is taken out, or replaced by another volume
// holding one of its names with other bytes: the joiner deletes nothing
// and fetches nothing, its copies stay, the sharer records no deletion, and
// a joiner new to the folder gets the rest of it; once the volume is back,
// all is as before. Both with a running share and with a share started
// while the volume is out or replaced. Sticks of two kinds: tmpfs, which
// has no volume id (each mounted elsewhere and handed in by a bind mount,
// so that the first can come back), and ext4 images in one loop slot,
// whose device and inode numbers are alike and whose volume ids differ.
TEST_F(FolderRecordsTest, AVolumeMountedInTheFolderThatIsOutOrReplacedDeletesNothingOnTheJoiner) {
  const VolumeEntries stick1 = {{"p1.jpg", "1"},        {"p2.jpg", "2"},       {"DCIM", "<dir>"},
                                {"DCIM/p3.jpg", "3"},   {"DCIM/p4.jpg", "4"}};
  // p1.jpg of the same size on both: on the ext4 sticks it also gets the
  // same modification time, so that only the volume id tells them apart.
  const VolumeEntries stick2 = {{"p1.jpg", "9"}, {"q.jpg", "q"}};
  struct Kind {
    const char* what;
    std::string skip;
  };
  const Kind kinds[] = {{"tmpfs", mount_skip_reason("tmpfs")}, {"ext4", volume_skip_reason("ext4")}};
  int made = 0;
  std::string skipped;
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.what);
    if (!kind.skip.empty()) {
      skipped += std::string(skipped.empty() ? "" : "; ") + kind.what + ": " + kind.skip;
      continue;
    }
    ++made;
    const std::string id = std::string("Media_") + kind.what;
    const fs::path base = dir / id, media = base / "Media", at = media / "usb";
    write_file(media / "notes.txt", "n");
    // insert(0) takes the stick out, insert(n) puts stick n in.
    std::function<void(int)> insert;
    std::vector<std::unique_ptr<MountedVolume>> sticks;
    std::optional<BindMount> bound;
    std::unique_ptr<LoopDevice> slot;
    std::optional<MountedVolume> mounted;
    int current = 1;
    if (std::string(kind.what) == "tmpfs") {
      for (const VolumeEntries* entries : {&stick1, &stick2}) {
        sticks.push_back(std::make_unique<MountedVolume>(base / ("stick" + std::to_string(sticks.size() + 1)), "tmpfs"));
        for (const auto& [path, content] : *entries)
          if (content == "<dir>")
            fs::create_directories(*sticks.back() / path);
          else
            write_file(*sticks.back() / path, content);
      }
      insert = [&](int n) {
        bound.reset();
        if (n != 0) bound.emplace(sticks[n - 1]->path(), at);
      };
    } else {
      make_volume_image(base / "stick1.img", "mkfs.ext4 -q -F", 8, stick1);
      make_volume_image(base / "stick2.img", "mkfs.ext4 -q -F", 8, stick2);
      const auto when = fs::file_time_type::clock::now() - std::chrono::hours(24);
      for (const char* image : {"stick1.img", "stick2.img"}) {
        LoopDevice device(base / image, /*read_only=*/false);
        MountedVolume m(device, base / "fix", "ext4", /*read_only=*/false);
        fs::last_write_time(m / "p1.jpg", when);
      }
      slot = std::make_unique<LoopDevice>(base / "stick1.img");
      insert = [&](int n) {
        mounted.reset();
        if (n == 0) return;
        if (n != current) slot->change_image(base / ("stick" + std::to_string(n) + ".img"));
        current = n;
        mounted.emplace(*slot, at, "ext4");
      };
    }
    auto no_deletions = [](const std::vector<std::string>& rows) {
      for (const auto& r : rows)
        if (r.rfind("deleted ", 0) == 0) return false;
      return true;
    };

    // A running share.
    insert(1);
    const std::string ticket = share_on(*rt, a, media, id);
    const fs::path dest = base / "J";
    EXPECT_EQ(join(ticket, dest).files_transferred, 5u);
    const auto joined = tree_of(dest);
    ASSERT_EQ(joined.at("usb/DCIM/p4.jpg"), "4");
    const auto rows_before = rows(dir / "a_data", id);
    std::size_t said_before = 0;
    for (int n : {0, 2, 1}) {
      SCOPED_TRACE("running share, stick " + std::to_string(n));
      insert(n);
      const auto s = join(ticket, dest);
      EXPECT_EQ(s.files_deleted, 0u);
      EXPECT_EQ(s.files_transferred, 0u);
      EXPECT_EQ(tree_of(dest), joined);
      EXPECT_EQ(rows(dir / "a_data", id), rows_before);
      // The sharer says why the volume's files are not offered.
      const std::string why = "Folder \"" + id + "\": the volume that was mounted at \"usb\"";
      EXPECT_EQ(sink->matching(why).size(), n == 1 ? said_before : said_before + 1);
      if (n != 1) {
        // A joiner new to the folder gets what is there beside the mount
        // point: nothing that it could not fetch is offered.
        const fs::path fresh = base / ("fresh" + std::to_string(n));
        const auto f = join(ticket, fresh);
        EXPECT_EQ(f.files_transferred, 1u);
        EXPECT_EQ(f.files_deleted, 0u);
        EXPECT_EQ(tree_of(fresh).count("notes.txt"), 1u);
        EXPECT_EQ(tree_of(fresh).count("usb/p1.jpg"), 0u);
      }
      said_before = sink->matching(why).size();
    }

    // Shares started while the stick is out or replaced.
    const fs::path data = base / "s_data", dest2 = base / "J2";
    auto [error, first] = share_once(data, media, id, dest2);
    ASSERT_EQ(error, "");
    EXPECT_EQ(first.files_transferred, 5u);
    for (int n : {0, 2, 1}) {
      SCOPED_TRACE("new share, stick " + std::to_string(n));
      insert(n);
      auto [e, s] = share_once(data, media, id, dest2);
      EXPECT_EQ(e, "");
      EXPECT_EQ(s.files_deleted, 0u);
      EXPECT_EQ(s.files_transferred, 0u);
      EXPECT_EQ(tree_of(dest2), joined);
      EXPECT_TRUE(no_deletions(rows(data, id)));
    }
    insert(0);
  }
  if (made == 0) GTEST_SKIP() << skipped;
  if (!skipped.empty()) std::printf("[     NOTE ] passed over %s\n", skipped.c_str());
}

}  // namespace
}  // namespace kavri::testing
