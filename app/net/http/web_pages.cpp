/*
 * Builds the three HTML pages of the drop server as strings. Each page is the concatenation of
 * kHead, a title, kStyle, its own body and kTail. The order matters: kHead leaves the title
 * element open, kStyle closes it, ends the head and opens the card div that kTail closes. Outside
 * text enters only through escapes: js_string for the token inside the script, uri_component for
 * the PIN inside a link, and html_escape for file names and the finished link.
 */
#include "app/net/http/web_pages.h"

#include "app/net/http/web_rules.h"

namespace kavri::app_net {

namespace {

// Shared look: dark, phone-sized, no zoom, the four-dot logo.
constexpr std::string_view kHead = R"(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1, maximum-scale=1, user-scalable=no">
<title>)";

// Opens by closing the title that kHead left open; the style block itself is the same for all
// three pages.
constexpr std::string_view kStyle = R"(</title>
<style>
*{box-sizing:border-box}
body{margin:0;min-height:100vh;background:#121212;color:#e8eaed;font-family:-apple-system,BlinkMacSystemFont,"Segoe UI",Roboto,sans-serif;display:flex;justify-content:center;align-items:flex-start;padding:24px 16px}
.card{width:100%;max-width:420px;background:#202124;border:1px solid #3c4043;border-radius:20px;padding:28px 22px;text-align:center}
.logo{display:grid;grid-template-columns:14px 14px;gap:6px;justify-content:center;margin:0 auto 18px}
.logo span{width:14px;height:14px;border-radius:50%;display:block}
.r{background:#ea4335}.b{background:#4285f4}.y{background:#fbbc05}.g{background:#34a853}
h1{font-size:22px;margin:0 0 8px}
p{color:#9aa0a6;font-size:14px;line-height:1.45;margin:0 0 20px}
.btn{display:inline-block;background:#8ab4f8;color:#202124;font-weight:600;border:0;border-radius:24px;padding:14px 22px;font-size:16px;cursor:pointer;text-decoration:none}
.track{display:none;height:22px;background:#303134;border-radius:11px;overflow:hidden;margin:22px 0 12px}
.fill{height:100%;width:0%;background:#34a853;color:#202124;font-size:12px;font-weight:700;line-height:22px;transition:width .15s}
#status{margin-top:14px;font-size:14px;color:#9aa0a6;min-height:20px;word-break:break-word}
#status.ok{color:#81c995;font-weight:600}
.row{display:flex;align-items:center;justify-content:space-between;gap:12px;background:#303134;border-radius:14px;padding:12px 14px;margin:10px 0;text-align:left}
.name{font-size:15px;word-break:break-all}
.size{font-size:12px;color:#9aa0a6;margin-top:3px}
.row .btn{padding:9px 16px;font-size:14px;flex-shrink:0}
.foot{margin-top:18px;font-size:12px;color:#9aa0a6}
</style></head><body><div class="card">
<div class="logo"><span class="r"></span><span class="b"></span><span class="y"></span><span class="g"></span></div>
)";

// Closes the card div opened at the end of kStyle, then the body and the document.
constexpr std::string_view kTail = "</div></body></html>\n";

// A text as a JavaScript string literal that is safe inside a script element.
std::string js_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    // A quote or backslash gets a backslash before it, so the text cannot end the literal early.
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (c == '<' || c == '>' || c == '&' || u < 0x20 || u == 0x7f) {
      static const char* hex = "0123456789abcdef";
      out += "\\u00";
      out.push_back(hex[u >> 4]);
      out.push_back(hex[u & 15]);
    } else {
      // Bytes from 0x80 up pass through unchanged, so multibyte UTF-8 text stays intact.
      out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

std::string uri_component(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    // Only letters, digits and -_.~ stay as they are; every other byte, each byte of a UTF-8
    // sequence on its own, becomes %XX in upper case, e.g. a space gives %20 and "a&b" gives
    // a%26b.
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(hex[u >> 4]);
      out.push_back(hex[u & 15]);
    }
  }
  return out;
}

}  // namespace

std::string upload_page(std::string_view token) {
  std::string page;
  page += kHead;
  page += "Photos - Send to Android Phone";
  page += kStyle;
  page += R"(<h1>Send to Android Phone</h1>
<p>Select photos or videos to transfer directly over Wi-Fi without cloud storage.</p>
<label class="btn" for="files">Choose Photos &amp; Videos</label>
<input id="files" type="file" multiple accept="image/*,video/*" style="display:none">
<div class="track" id="track"><div class="fill" id="fill"></div></div>
<div id="status">Ready to send</div>
<script>
const TOKEN = )";
  // The token becomes a quoted literal; the script encodes it again with encodeURIComponent for
  // each upload URL.
  page += js_string(token);
  // The script below uploads the chosen files one at a time, awaiting each POST. A non-200 answer
  // or a network error rejects, and the catch then skips the remaining files. Clearing input.value
  // afterwards lets the same files be chosen again.
  page += R"(;
const input = document.getElementById('files');
const track = document.getElementById('track');
const fill = document.getElementById('fill');
const statusLine = document.getElementById('status');
function setBar(percent) {
  fill.style.width = percent + '%';
  fill.textContent = percent + '%';
}
function upload(file) {
  return new Promise(function (resolve, reject) {
    const xhr = new XMLHttpRequest();
    xhr.open('POST', '/upload?token=' + encodeURIComponent(TOKEN) + '&name=' + encodeURIComponent(file.name));
    xhr.upload.onprogress = function (e) {
      if (e.lengthComputable && e.total > 0) setBar(Math.round(e.loaded * 100 / e.total));
    };
    xhr.onload = function () {
      if (xhr.status === 200) resolve(); else reject(new Error('Upload failed'));
    };
    xhr.onerror = function () { reject(new Error('Network error')); };
    xhr.send(file);
  });
}
input.addEventListener('change', async function () {
  const files = Array.from(input.files);
  if (files.length === 0) return;
  track.style.display = 'block';
  try {
    for (let i = 0; i < files.length; i++) {
      const file = files[i];
      statusLine.className = '';
      statusLine.textContent = 'Transferring ' + (i + 1) + ' of ' + files.length + ': ' + file.name +
          ' (' + (file.size / 1048576).toFixed(1) + ' MB)...';
      setBar(0);
      await upload(file);
    }
    setBar(100);
    statusLine.className = 'ok';
    statusLine.textContent = 'Transferred ' + files.length + ' photo(s) directly to phone!';
  } catch (e) {
    // A failed upload stops the rest; the status line keeps its text.
  }
  input.value = '';
});
</script>
)";
  page += kTail;
  return page;
}

std::string download_page(std::string_view pin, const std::vector<DownloadRow>& rows) {
  std::string page;
  page += kHead;
  page += "Photos - Direct Download";
  page += kStyle;
  page += "<h1>Files from Android Phone</h1>\n<p>Direct peer-to-peer download over Wi-Fi</p>\n";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // The link names its file only by its index i in rows, so the row order decides which file
    // each link fetches.
    const std::string href = "/download?pin=" + uri_component(pin) + "&file=" + std::to_string(i);
    page += "<div class=\"row\"><div><div class=\"name\">";
    page += html_escape(rows[i].name);
    page += "</div><div class=\"size\">";
    page += format_row_size(rows[i].bytes);
    page += "</div></div><a class=\"btn\" href=\"";
    // The href holds a raw '&' between its parameters, so it goes through html_escape before
    // entering the attribute.
    page += html_escape(href);
    page += "\">Download</a></div>\n";
  }
  page += "<div class=\"foot\">Transferring over local Wi-Fi</div>\n";
  page += kTail;
  return page;
}

// Fixed text only, with no outside input, on the same shared head and style as the other pages.
std::string forbidden_page() {
  std::string page;
  page += kHead;
  page += "403 Forbidden";
  page += kStyle;
  page += "<h1>403 Forbidden</h1>\n<p>Please check the PIN on the sender phone.</p>\n";
  page += kTail;
  return page;
}

}  // namespace kavri::app_net
