// The pure readers and rules: request heads, form queries, the update
// check's answers, upload names, download headers, pages and presence
// datagrams.
#include <cstdio>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/net/http/http_request.h"
#include "app/net/http/http_response.h"
#include "app/net/http/presence.h"
#include "app/net/http/web_pages.h"
#include "app/net/http/web_rules.h"

namespace kavri::app_net {
namespace {

using Status = HttpRequestReader::Status;

// Feeds `raw` in pieces of `step` bytes, collecting the body; the last status.
Status read_all(HttpRequestReader& r, std::string_view raw, std::size_t step, std::string& body) {
  // The sink appends every piece of body the reader hands it and returns true, so collecting never
  // halts the reader; the caller compares the joined pieces with the body it expects.
  r.set_body_sink([&](std::string_view piece) {
    body.append(piece);
    return true;
  });
  // Overwritten by the first feed, which always happens, even when raw starts out empty.
  Status last = Status::NeedMore;
  while (true) {
    // Each round offers at most step bytes of what the reader has not yet consumed; a step larger
    // than the rest offers all of it at once.
    std::string_view piece = raw.substr(0, std::min(step, raw.size()));
    std::size_t used = 0;
    // feed reports in used how many of the offered bytes it took; only those are dropped, so bytes
    // it leaves are offered again next round.
    last = r.feed(piece, used);
    raw.remove_prefix(used);
    // Complete and the two errors end the request. Any other status, such as HeadReady, keeps the
    // loop feeding, even with raw empty, because the reader may settle without new bytes, as a
    // bodiless GET does.
    if (last == Status::Complete || last == Status::HeadTooLarge || last == Status::Malformed) return last;
    // Stops only when the reader wants bytes and none are left, so a cut-off request returns
    // NeedMore rather than looping forever.
    if (last == Status::NeedMore && raw.empty()) return last;
  }
}

TEST(HttpReader, GetWithoutBodyIsHeadThenComplete) {
  HttpRequestReader r;
  // The query holds a '+' and a %21 escape, and the token header has spaces around its value, so
  // the lookups below test decoding, case-insensitive header names and value trimming.
  const std::string raw = "GET /drop?pin=123456&x=a+b%21 HTTP/1.1\r\nHost: h\r\nX-Kavri-Token:  tok \r\n\r\n";
  std::size_t used = 0;
  // The first feed stops at the end of the head; a GET with no length or chunking has no body.
  ASSERT_EQ(r.feed(raw, used), Status::HeadReady);
  EXPECT_EQ(r.head().method, "GET");
  EXPECT_EQ(r.head().path, "/drop");
  EXPECT_EQ(r.head().query_value("pin"), "123456");
  EXPECT_EQ(r.head().query_value("x"), "a b!");
  EXPECT_EQ(r.head().header("x-kavri-token"), "tok");
  EXPECT_FALSE(r.head().has_body());
  std::size_t more = 0;
  // The second feed gets whatever the first left, possibly nothing; Complete there shows a
  // bodiless request finishes without more input, and used plus more covers every byte.
  EXPECT_EQ(r.feed(std::string_view(raw).substr(used), more), Status::Complete);
  EXPECT_EQ(used + more, raw.size());
}

TEST(HttpReader, BodyArrivesThroughTheSinkInAnyPieces) {
  const std::string body(100000, 'x');
  const std::string raw = "POST /upload?name=a.jpg HTTP/1.1\r\nContent-Length: 100000\r\n\r\n" + body;
  // Steps of 1, 7 and 4096 bytes put piece boundaries at many offsets in the 100000-byte body, and
  // 1000000 offers the whole request in one piece.
  for (std::size_t step : {1u, 7u, 4096u, 1000000u}) {
    HttpRequestReader r;
    std::string got;
    EXPECT_EQ(read_all(r, raw, step, got), Status::Complete) << step;
    EXPECT_EQ(got, body) << step;
    // head() stays readable after Complete.
    EXPECT_EQ(r.head().content_length, 100000u);
  }
}

TEST(HttpReader, ChunkedBody) {
  HttpRequestReader r;
  std::string got;
  // Chunks of 3 and 2 bytes, then the zero chunk and the empty trailer line; with 5-byte pieces,
  // size lines and data are split across feeds.
  const std::string raw = "POST /upload HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n";
  EXPECT_EQ(read_all(r, raw, 5, got), Status::Complete);
  EXPECT_EQ(got, "abcde");
  EXPECT_TRUE(r.head().chunked);
}

TEST(HttpReader, BytesAfterTheRequestAreNotRead) {
  HttpRequestReader r;
  std::string got;
  const std::string raw = "GET / HTTP/1.1\r\n\r\nGET /second HTTP/1.1\r\n\r\n";
  // The second request arrives in the same piece as the first; the reader must stop at the first
  // request's end, so the head remains that of "/".
  EXPECT_EQ(read_all(r, raw, raw.size(), got), Status::Complete);
  EXPECT_EQ(r.head().path, "/");
}

TEST(HttpReader, HeadLimit) {
  // 16 KiB of filler alone passes the head bound, so the first request fails with HeadTooLarge.
  const std::string filler(16 * 1024, 'a');
  {
    HttpRequestReader r;
    std::string got;
    EXPECT_EQ(read_all(r, "GET / HTTP/1.1\r\nX-Big: " + filler + "\r\n\r\n", 999, got), Status::HeadTooLarge);
  }
  {
    // A head of exactly the limit is read.
    std::string head = "GET / HTTP/1.1\r\nX: ";
    const std::string end = "\r\n\r\n";
    // Pads with 'b' so the 19-byte prefix, the padding and the 4-byte end sum to 16384 bytes:
    // 16384 - 19 - 4 gives 16361 'b's.
    head += std::string(16 * 1024 - head.size() - end.size(), 'b') + end;
    ASSERT_EQ(head.size(), 16u * 1024);
    HttpRequestReader r;
    std::string got;
    EXPECT_EQ(read_all(r, head, 1000, got), Status::Complete);
  }
}

TEST(HttpReader, MalformedRequests) {
  // A request line that is not HTTP, a header line with no colon, and a non-numeric
  // Content-Length; each must give Malformed with an error text.
  for (const std::string raw : {"NOT HTTP\r\n\r\n", "GET / HTTP/1.1\r\nBad Header\r\n\r\n",
                                "GET / HTTP/1.1\r\nContent-Length: x\r\n\r\n"}) {
    HttpRequestReader r;
    std::string got;
    EXPECT_EQ(read_all(r, raw, raw.size(), got), Status::Malformed) << raw;
    EXPECT_FALSE(r.error().empty());
  }
}

TEST(HttpReader, AbsoluteTargetAndEmptyPath) {
  HttpRequestReader r;
  std::size_t used = 0;
  // An absolute-form target: scheme and authority are dropped, and path and query are kept.
  ASSERT_EQ(r.feed("GET http://10.0.0.1:45455/info?pin=1 HTTP/1.1\r\n\r\n", used), Status::HeadReady);
  EXPECT_EQ(r.head().path, "/info");
  EXPECT_EQ(r.head().query_value("pin"), "1");
}

TEST(QueryDecoding, Cases) {
  struct Case {
    std::string query;
    std::vector<std::pair<std::string, std::string>> pairs;
  };
  // Escapes are decoded after splitting on '&' and '=', so %3D and %26 split nothing; malformed
  // escapes stay as written; empty parts between '&'s are skipped; a key without '=' gets an empty
  // value; an empty query yields no pairs.
  const std::vector<Case> cases = {
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"name=Holiday%20Photo%20(1).JPG", {{"name", "Holiday Photo (1).JPG"}}},
      {"x=a+b", {{"x", "a b"}}},
      {"bad=%zz%4", {{"bad", "%zz%4"}}},
      {"flag&&k=", {{"flag", ""}, {"k", ""}}},
      {"k%3D=v%26w", {{"k=", "v&w"}}},
      {"", {}},
  };
  // The pairs are compared as a vector, so their order must match too.
  for (const auto& c : cases) EXPECT_EQ(decode_query(c.query), c.pairs) << c.query;
}

TEST(UploadNames, Cleaning) {
  struct Case {
    std::string given, stored;
    bool restricted, unusable;
  };
  // Only the last component after '/' or '\\' is kept; spaces, parentheses and brackets become
  // '_'; the restricted check goes by the final extension in any letter case, so "photo.exe.jpg"
  // passes; ".", ".." and "" are unusable, even when ".." comes from "dir/..".
  const std::vector<Case> cases = {
      {"Holiday Photo (1).JPG", "Holiday_Photo__1_.JPG", false, false},
      {"setup.EXE", "setup.EXE", true, false},
      {"run.Sh", "run.Sh", true, false},
      {"a.apk", "a.apk", true, false},
      {"x.bat", "x.bat", true, false},
      {"..", "..", false, true},
      {".", ".", false, true},
      {"", "", false, true},
      {"dir/..", "..", false, true},
      {"../../etc/passwd", "passwd", false, false},
      {"C:\\Users\\me\\pic.png", "pic.png", false, false},
      // One "_" per character, however many bytes it takes; a byte that
      // starts no well-formed sequence is a character of its own.
      {"caf\xc3\xa9.jpg", "caf_.jpg", false, false},
      {"\xd0\xba\xd0\xbe\xd1\x82\xd0\xb8\xd0\xba.jpg", "_____.jpg", false, false},  // котик
      {"\xe2\x82\xac \xf0\x9f\x98\x80.png", "___.png", false, false},                 // € and an emoji
      {"\xff\xfe.txt", "__.txt", false, false},
      {"\xc0\xaf.txt", "__.txt", false, false},       // an overlong "/"
      {"\xed\xa0\x80.txt", "___.txt", false, false},  // an encoded surrogate
      {"\xe2\x82.txt", "__.txt", false, false},       // cut short
      {"Photo [1].jpg", "Photo__1_.jpg", false, false},
      {"photo.exe.jpg", "photo.exe.jpg", false, false},
  };
  for (const auto& c : cases) {
    // Both checks are applied to the cleaned name, so a name is judged by what would be stored.
    const std::string cleaned = clean_upload_name(c.given);
    EXPECT_EQ(cleaned, c.stored) << c.given;
    EXPECT_EQ(is_restricted_upload_name(cleaned), c.restricted) << c.given;
    EXPECT_EQ(is_unusable_upload_name(cleaned), c.unusable) << c.given;
  }
}

TEST(UploadNames, FittingAndNumbering) {
  // a251 plus ".jpg" is 255 bytes, the most the cases below let through.
  const std::string a251(251, 'a'), a300(300, 'a');
  struct Case {
    std::string name;
    unsigned n;  // 0: fit_file_name
    std::string expected;
  };
  // A number goes before the last extension only; a name whose one dot leads has no extension.
  // When too long, the stem is cut: 300 'a's plus ".jpg" keeps 251 'a's, and with " (1)" it keeps
  // 247, both 255 bytes. An extension over half the room is cut to 127 bytes. A multibyte
  // character that does not fit whole is dropped, leaving 254 bytes.
  const std::vector<Case> cases = {
      {"pic.png", 0, "pic.png"},
      {"pic.png", 1, "pic (1).png"},
      {"pic.tar.gz", 12, "pic.tar (12).gz"},
      {".hidden", 2, ".hidden (2)"},
      {"noext", 3, "noext (3)"},
      {a251 + ".jpg", 0, a251 + ".jpg"},  // 255 bytes fit
      {a300 + ".jpg", 0, a251 + ".jpg"},
      {a300 + ".jpg", 1, std::string(247, 'a') + " (1).jpg"},
      {a300, 0, std::string(255, 'a')},
      {"x." + a300, 0, "x." + std::string(126, 'a')},  // the extension keeps half the room
      {std::string(200, 'a') + "Ã©Ã©.b", 0, std::string(200, 'a') + "Ã©Ã©.b"},
      {std::string(252, 'a') + "Ã©.b", 0, std::string(252, 'a') + ".b"},  // no half character
  };
  for (const auto& c : cases) {
    // n of 0 selects fit_file_name; any other n numbers the name.
    const std::string got = c.n == 0 ? fit_file_name(c.name) : numbered_file_name(c.name, c.n);
    EXPECT_EQ(got, c.expected) << c.name.substr(0, 20) << "... " << c.n;
    // Every result, cut or numbered, must stay within the bound.
    EXPECT_LE(got.size(), kMaxFileNameBytes);
  }
}

TEST(Downloads, ContentTypes) {
  // Extensions match in any letter case; an unknown extension, or a name with no dot such as
  // "jpg", gets application/octet-stream.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a.JPG", "image/jpeg"}, {"a.jpeg", "image/jpeg"}, {"a.png", "image/png"},
      {"a.gif", "image/gif"},  {"a.webp", "image/webp"}, {"a.PDF", "application/pdf"},
      {"a.mp4", "video/mp4"},  {"a.zip", "application/zip"}, {"a.txt", "text/plain"},
      {"a.tar", "application/octet-stream"}, {"jpg", "application/octet-stream"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(content_type_for_name(name), type) << name;
}

TEST(Downloads, DispositionNamesOnlyTheFileAndEscapes) {
  // Only the final component after '/' or '\\' is named, quotes are backslash-escaped, and CR, LF
  // and DEL are removed, so the header value stays on one line.
  EXPECT_EQ(attachment_disposition("/home/me/Pictures/a.jpg"), "attachment; filename=\"a.jpg\"");
  EXPECT_EQ(attachment_disposition("C:\\x\\b.png"), "attachment; filename=\"b.png\"");
  EXPECT_EQ(attachment_disposition("/tmp/say \"hi\".txt"), "attachment; filename=\"say \\\"hi\\\".txt\"");
  EXPECT_EQ(attachment_disposition("/tmp/a\r\nSet-Cookie: x\x7f.txt"), "attachment; filename=\"aSet-Cookie: x.txt\"");
}

TEST(Pages, RowSizes) {
  // Up to exactly 1024 KB the size shows in KB with one decimal; one byte more switches to MB, so
  // 1048577 bytes show as 1.0 MB and 5767168 bytes as 5.5 MB.
  EXPECT_EQ(format_row_size(0), "0.0 KB");
  EXPECT_EQ(format_row_size(1536), "1.5 KB");
  EXPECT_EQ(format_row_size(1024 * 1024), "1024.0 KB");
  EXPECT_EQ(format_row_size(1024 * 1024 + 1), "1.0 MB");
  EXPECT_EQ(format_row_size(5 * 1024 * 1024 + 512 * 1024), "5.5 MB");
}

TEST(Pages, TextsAndEscaping) {
  // The token is embedded as a script string constant, and '&' in the button label is
  // HTML-escaped.
  const std::string up = upload_page("abc123");
  for (const char* text : {"Photos - Send to Android Phone", "Send to Android Phone",
                           "Select photos or videos to transfer directly over Wi-Fi without cloud storage.",
                           "Choose Photos &amp; Videos", "Ready to send", "const TOKEN = \"abc123\";",
                           "photo(s) directly to phone!", "Upload failed", "Network error",
                           "user-scalable=no", "accept=\"image/*,video/*\""})
    EXPECT_NE(up.find(text), std::string::npos) << text;
  // A token holding a closing script tag must not appear verbatim in the page.
  EXPECT_EQ(upload_page("</script><b>").find("</script><b>"), std::string::npos);

  // Rows link by their index in the list together with the pin, with '&' escaped in the href;
  // names are HTML-escaped, and 2048 bytes show as 2.0 KB.
  const std::string down = download_page("123456", {{"<img src=x>.jpg", 2048}, {"b.png", 0}});
  for (const char* text : {"Photos - Direct Download", "Files from Android Phone",
                           "Direct peer-to-peer download over Wi-Fi", "Transferring over local Wi-Fi",
                           "&lt;img src=x&gt;.jpg", "2.0 KB", "0.0 KB",
                           "href=\"/download?pin=123456&amp;file=0\"", "href=\"/download?pin=123456&amp;file=1\"",
                           ">Download</a>"})
    EXPECT_NE(down.find(text), std::string::npos) << text;
  EXPECT_EQ(down.find("<img src=x>"), std::string::npos);

  const std::string forbidden = forbidden_page();
  EXPECT_NE(forbidden.find("<h1>403 Forbidden</h1>"), std::string::npos);
  EXPECT_NE(forbidden.find("Please check the PIN on the sender phone."), std::string::npos);
}

TEST(Scan, TargetsAndBeaconDestinations) {
  using V = std::vector<std::string>;
  EXPECT_EQ(scan_targets("192.168.1.26"),
            (V{"192.168.1.35", "192.168.1.1", "192.168.1.20", "192.168.1.2", "192.168.1.10", "192.168.1.100"}));
  EXPECT_EQ(scan_targets("10.213.0.7"), (V{"10.213.0.26", "10.213.0.35", "10.213.0.1", "10.213.0.20",
                                           "10.213.0.2", "10.213.0.10", "10.213.0.100"}));
  // A non-numeric last part counts as host 0, so all seven remain; three parts or an IPv6 address
  // give none.
  EXPECT_EQ(scan_targets("10.1.2.x").size(), 7u);  // own host number 0
  EXPECT_TRUE(scan_targets("10.1.2").empty());
  EXPECT_TRUE(scan_targets("fe80::1").empty());
  // The global broadcast always comes first; the 192.168 address adds its .255 broadcast, while
  // the 10. and 172.16. ones do not.
  EXPECT_EQ(beacon_destinations("192.168.1.26"), (V{"255.255.255.255", "192.168.1.255"}));
  EXPECT_EQ(beacon_destinations("10.213.0.1"), (V{"255.255.255.255"}));
  EXPECT_EQ(beacon_destinations("172.16.0.4"), (V{"255.255.255.255"}));
}

TEST(Presence, Beacons) {
  struct Case {
    std::string payload;
    bool accepted;
    std::string node, name, kind;
    std::int64_t port;
  };
  // Either beacon flag is accepted. A missing node_id falls back to the sender address, a missing
  // name to "Nearby Device", the kind to "pc"; quic_port wins over port, a null quic_port falls to
  // port, and 45455 is the default. A numeric name becomes text, while a string or fractional
  // port, a non-boolean flag, non-objects and invalid UTF-8 are refused.
  const std::vector<Case> cases = {
      {R"({"folder_id":"f","kavri_beacon":true,"node_id":"n1","quic_port":51000})", true, "n1", "Nearby Device", "pc", 51000},
      {R"({"drop_id":"d","kavri_drop_beacon":true,"node_id":"n2","quic_port":40000})", true, "n2", "Nearby Device", "pc", 40000},
      {R"({"kavri_beacon":true,"device_name":"Kavri Windows PC","device_type":"pc","ip":"1.2.3.4","quic_port":45455,"port":45455,"node_id":"n3"})", true, "n3", "Kavri Windows PC", "pc", 45455},
      {R"({"kavri_beacon":true,"port":123})", true, "10.0.0.9", "Nearby Device", "pc", 123},
      {R"({"kavri_beacon":true,"quic_port":null,"port":124})", true, "10.0.0.9", "Nearby Device", "pc", 124},
      {R"({"kavri_beacon":true})", true, "10.0.0.9", "Nearby Device", "pc", 45455},
      {R"({"kavri_beacon":true,"device_name":7,"device_type":null})", true, "10.0.0.9", "7", "pc", 45455},
      {R"({"kavri_beacon":true,"quic_port":"51000"})", false, "", "", "", 0},
      {R"({"kavri_beacon":true,"quic_port":1.5})", false, "", "", "", 0},
      {R"({"kavri_beacon":"true"})", false, "", "", "", 0},
      {R"({"kavri_beacon":false,"kavri_drop_beacon":false})", false, "", "", "", 0},
      {R"([1,2])", false, "", "", "", 0},
      {"not json", false, "", "", "", 0},
      {"{\"kavri_beacon\":true,\"device_name\":\"\xff\"}", false, "", "", "", 0},
      // Whatever a JSON object text may hold around and inside it: a byte
      // order mark, whitespace, an escaped key.
      {"\xEF\xBB\xBF \r\n\t{ \"kavri_beacon\" : true }\t\r\n ", true, "10.0.0.9", "Nearby Device", "pc", 45455},
      {R"({"kavri\u005fdrop_beacon":true,"node_id":"n4"})", true, "n4", "Nearby Device", "pc", 45455},
      {" {\"kavri_beacon\":true}\xEF\xBB\xBF", false, "", "", "", 0},
      {"\xEF\xBB\xBF\xEF\xBB\xBF{\"kavri_beacon\":true}", false, "", "", "", 0},
      {R"({"kavri_beacon":true} x)", false, "", "", "", 0},
      {R"({"kavri_beacon":1})", false, "", "", "", 0},
      {"", false, "", "", "", 0},
  };
  for (const auto& c : cases) {
    const auto v = read_beacon(c.payload, "10.0.0.9");
    ASSERT_EQ(v.has_value(), c.accepted) << c.payload;
    if (!v) continue;
    EXPECT_EQ(v->node_id, c.node) << c.payload;
    EXPECT_EQ(v->name, c.name) << c.payload;
    EXPECT_EQ(v->kind, c.kind) << c.payload;
    EXPECT_EQ(v->port, c.port) << c.payload;
  }
}

// The listener's check of a datagram's bytes and the parse after it agree
// on what may follow a beacon: JSON whitespace, and nothing else; a NUL byte
// (which the JSON library would take as the end of its input) makes no
// beacon wherever it is. The check never refuses what the parse takes.
TEST(Presence, ByteCheckAndParseAgreeOnWhatFollowsABeacon) {
  // A beacon and a drop beacon, each one well-formed object, to which the cases append trailing
  // bytes.
  const std::string beacon = R"({"kavri_beacon":true,"device_name":"D","node_id":"n1","quic_port":51000})";
  const std::string drop = R"({"drop_id":"d","kavri_drop_beacon":true,"node_id":"n2","quic_port":40000})";
  const std::string nul(1, '\0');
  struct Case {
    std::string payload;
    bool checked;  // may_be_beacon
    bool beacon;   // the parse, and read_beacon
  };
  // JSON whitespace may trail. A NUL anywhere after the object is refused by both, except NUL
  // followed by "}", which passes the byte check but not the parse; NUL inside the object does the
  // same. VT and FF are not JSON whitespace. No case has the check refusing what the parse
  // accepts.
  const std::vector<Case> cases = {
      {beacon, true, true},
      {beacon + " \t\r\n", true, true},
      {beacon + "\n", true, true},
      {drop + "\r\n", true, true},
      {beacon + nul, false, false},
      {drop + nul, false, false},
      {beacon + nul + nul, false, false},
      {beacon + " " + nul, false, false},
      {beacon + nul + " ", false, false},
      {beacon + "\n" + nul + "\n", false, false},
      {beacon + nul + "garbage", false, false},
      {beacon + nul + "}", true, false},
      {nul + beacon, false, false},
      {"{\"kavri_beacon\":true," + nul + "\"node_id\":\"n1\"}", true, false},
      {beacon + "\x0b", false, false},  // not JSON whitespace
      {beacon + "\x0c", false, false},
  };
  for (const auto& c : cases) {
    // Shows the payload as a JSON string with bad bytes replaced, so NULs and control bytes print
    // readably in failure messages.
    const std::string shown = nlohmann::json(c.payload).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    EXPECT_EQ(may_be_beacon(c.payload), c.checked) << shown;
    EXPECT_EQ(is_beacon_object(c.payload), c.beacon) << shown;
    EXPECT_EQ(read_beacon(c.payload, "10.0.0.9").has_value(), c.beacon) << shown;
  }
}

// The update check's answers as its reader takes them, in pieces of any
// size, within the check's bounds (64 KiB of heads, 64 KiB of body).
TEST(HttpAnswerReader, FramingsAndBounds) {
  constexpr std::size_t kLimit = 64 * 1024;
  using S = HttpResponseReader::Status;
  // The offer is 18 bytes, which sets the chunk sizes and the padding below.
  const std::string offer = R"({"version_code":3})";
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
  const std::string length = "Content-Length: " + std::to_string(offer.size()) + "\r\n\r\n";
  // Splits the offer into pieces of ceiling size, each with a hex size and a chunk extension; 7
  // pieces give a step of (18 + 6) / 7 = 3, so six chunks of 3 bytes, and 3 pieces give three of
  // 6.
  auto chunked = [&](std::size_t pieces, const std::string& end) {
    std::string out = ok + "Transfer-Encoding: chunked\r\n\r\n";
    const std::size_t step = (offer.size() + pieces - 1) / pieces;
    for (std::size_t at = 0; at < offer.size(); at += step) {
      const std::string piece = offer.substr(at, step);
      char size[16];
      std::snprintf(size, sizeof size, "%zx", piece.size());
      out += std::string(size) + ";ext=1\r\n" + piece + "\r\n";
    }
    return out + end;
  };
  std::string long_head = ok;
  while (long_head.size() <= kLimit) long_head += "X-Filler: " + std::string(1000, 'a') + "\r\n";
  std::string big_chunks = ok + "Transfer-Encoding: chunked\r\n\r\n";
  // 70 chunks of 0x400 bytes make 71680 bytes of body, past 65536.
  for (int i = 0; i < 70; ++i) big_chunks += "400\r\n" + std::string(1024, ' ') + "\r\n";
  big_chunks += "0\r\n\r\n";
  // The offer padded with spaces to exactly 65536 bytes.
  const std::string padded = offer + std::string(kLimit - offer.size(), ' ');
  // An interim head over 40 KiB; with the 30 KiB final head, the sum passes 64 KiB though each
  // head alone fits.
  const std::string interim = "HTTP/1.1 100 Continue\r\nX-Filler: " + std::string(40 * 1024, 'a') + "\r\n\r\n";

  struct Case {
    const char* why;
    std::string answer;
    bool then_closed;           // the site closes after the answer
    S result;                   // after the answer (and the close)
    int status = 0;             // when Complete
    std::string body = {};      // when Complete
  };
  // The zero chunk completes the body without waiting for trailers. With no length or chunking,
  // the body runs until the close. Other statuses complete with the body unread whatever their
  // length. Interim 100 heads are skipped, but 101 fails. A length over the bound fails from the
  // head alone; an unknown coding or one after chunked fails.
  const std::vector<Case> cases = {
      {"content length", ok + length + offer, false, S::Complete, 200, offer},
      {"one chunk", chunked(1, "0\r\nX-Trailer: t\r\n\r\n"), false, S::Complete, 200, offer},
      {"many chunks", chunked(7, "0\r\n\r\n"), false, S::Complete, 200, offer},
      {"the last chunk, trailers not waited for", chunked(3, "0\r\n"), false, S::Complete, 200, offer},
      {"until the site closes", ok + "\r\n" + offer, true, S::Complete, 200, offer},
      {"...not before it closes", ok + "\r\n" + offer, false, S::NeedMore},
      {"HTTP/1.0", "HTTP/1.0 200 OK\r\n\r\n" + offer, true, S::Complete, 200, offer},
      {"lines ending in LF only", "HTTP/1.1 200 OK\nContent-Length: " + std::to_string(offer.size()) + "\n\n" + offer,
       false, S::Complete, 200, offer},
      {"an interim answer first", "HTTP/1.1 100 Continue\r\n\r\n" + ok + length + offer, false, S::Complete, 200,
       offer},
      {"a body of exactly 64 KiB", ok + "Content-Length: 65536\r\n\r\n" + padded, false, S::Complete, 200, padded},
      {"another status, body unread", "HTTP/1.1 503 Busy\r\nContent-Length: 100000000\r\n\r\nxyz", false,
       S::Complete, 503},
      {"a redirect", "HTTP/1.1 302 Found\r\nLocation: https://elsewhere.test/\r\n\r\n", false, S::Complete, 302},
      {"no content", "HTTP/1.1 204 No Content\r\n\r\n", false, S::Complete, 204},
      {"closed before the length", ok + "Content-Length: 100\r\n\r\n" + offer, true, S::Failed},
      {"closed inside a chunk", chunked(1, "").substr(0, ok.size() + 40), true, S::Failed},
      {"closed inside the head", ok, true, S::Failed},
      {"closed before anything", "", true, S::Failed},
      {"a length over 64 KiB, known from the head", ok + "Content-Length: 65537\r\n\r\n", false, S::Failed},
      {"a body over 64 KiB until the close", ok + "\r\n" + padded + " ", true, S::Failed},
      {"chunks past 64 KiB", big_chunks, false, S::Failed},
      {"a bad chunk size", ok + "Transfer-Encoding: chunked\r\n\r\nzz\r\n" + offer + "\r\n0\r\n\r\n", false,
       S::Failed},
      {"two lengths that differ", ok + "Content-Length: 5\r\nContent-Length: 6\r\n\r\n" + offer, false, S::Failed},
      {"an unknown transfer coding", ok + "Transfer-Encoding: gzip\r\n\r\n" + offer, true, S::Failed},
      {"chunked, then another coding", ok + "Transfer-Encoding: chunked, gzip\r\n\r\n" + offer, true, S::Failed},
      {"a protocol switch", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\nConnection: upgrade\r\n\r\n" + offer,
       true, S::Failed},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", false, S::Failed},
      {"a head over 64 KiB", long_head + length + offer, false, S::Failed},
      {"interim heads count toward the bound", interim + "HTTP/1.1 200 OK\r\nX-Filler: " + std::string(30 * 1024, 'b') +
                                                   "\r\n" + length + offer,
       false, S::Failed},
  };
  for (const Case& c : cases) {
    // Each answer is fed in pieces of 1, 7 and 4096 bytes, and in one piece longer than the whole.
    for (std::size_t step : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, c.answer.size() + 1}) {
      HttpResponseReader r(kLimit, kLimit);
      S result = S::NeedMore;
      // Feeding stops as soon as the status leaves NeedMore, so bytes after completion or failure
      // are not fed here.
      for (std::size_t at = 0; at < c.answer.size() && result == S::NeedMore; at += step)
        result = r.feed(std::string_view(c.answer).substr(at, step));
      // closed() gives the status once the site ends the stream: a close-delimited body completes,
      // while a cut-off head, chunk or length fails.
      if (c.then_closed) result = r.closed();
      ASSERT_EQ(result, c.result) << c.why << ", pieces of " << step;
      if (result != S::Complete) continue;
      EXPECT_EQ(r.status(), c.status) << c.why;
      EXPECT_EQ(r.body(), c.body) << c.why;
      // Settled: later bytes and the close change nothing.
      EXPECT_EQ(r.feed("HTTP/1.1 200 OK\r\n\r\n"), S::Complete) << c.why;
      EXPECT_EQ(r.closed(), S::Complete) << c.why;
    }
  }
}

TEST(Presence, InfoAnswers) {
  // The "kavri" flag must be true, and a port, if present, must be a number; otherwise the
  // defaults match those of beacons, with the sender address as node_id.
  EXPECT_FALSE(read_info(R"({"kavri":false})", "a").has_value());
  EXPECT_FALSE(read_info(R"({"kavri":true,"port":"x"})", "a").has_value());
  const auto v = read_info(R"({"kavri":true})", "10.1.1.1");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->node_id, "10.1.1.1");
  EXPECT_EQ(v->name, "Nearby Device");
  EXPECT_EQ(v->port, 45455);
}

TEST(Presence, OwnBeaconKeysInOrder) {
  // Keys come out in this fixed order, the port appears both as quic_port and as port, and with no
  // node id "node-pc" is used.
  EXPECT_EQ(presence_beacon("Kavri Windows PC", "10.0.0.5", 45455, std::nullopt),
            R"({"kavri_beacon":true,"device_name":"Kavri Windows PC","device_type":"pc","ip":"10.0.0.5","quic_port":45455,"port":45455,"node_id":"node-pc"})");
  // A given node id replaces that fallback.
  EXPECT_NE(presence_beacon("X", "1.1.1.1", 1, std::string("abc")).find(R"("node_id":"abc")"), std::string::npos);
}

}  // namespace
}  // namespace kavri::app_net
