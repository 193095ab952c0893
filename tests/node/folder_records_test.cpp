// What a node records about its folders, through real shares and joins: a
// join that fails takes nothing, a folder is known by its directory, files
// that another writer is filling are not offered, and a catalog row that
// cannot be read is named on the sharing side and reported on the joining
// side.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "engine/net/framing.h"
#include "engine/storage/catalog.h"
#include "engine/storage/partial_file.h"
#include "tests/node/node_fixture.h"
#include "tests/storage/left_behind.h"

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
  static std::string belongs(const std::string& id, const fs::path& recorded, const fs::path& refused,
                             const fs::path& data) {
    if (recorded == refused)
      return "The folder \"" + refused.native() + "\" is now another directory than the one shared as \"" + id +
             "\" in this data directory: share it under another folder ID (-f ID), or remove the record \"" +
             (data / (id + ".root")).native() + "\" to give the ID to it";
    const std::string r = "\"" + refused.native() + "\"";
    return "Folder ID \"" + id + "\" belongs to the folder \"" + recorded.native() +
           "\" in this data directory, not to " + r + ": share " + r +
           " under another folder ID (-f ID), or remove the record \"" + (data / (id + ".root")).native() +
           "\" to give the ID to " + r;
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

}  // namespace
}  // namespace kavri::testing
