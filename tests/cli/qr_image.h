#pragma once
// Reads a QR block as the console draws it (half blocks, two module rows per
// text line) back into an image and decodes it with zbarimg.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace kavri::testing {

// Module rows of a drawn block: true = dark. Fails (returns empty) on a
// character that is not a space or one of the three block characters.
inline std::vector<std::vector<bool>> modules_of_block(std::string_view block) {
  std::vector<std::vector<bool>> rows;
  std::size_t start = 0;
  while (start <= block.size()) {
    std::size_t nl = block.find('\n', start);
    if (nl == std::string_view::npos) nl = block.size();
    std::string_view line = block.substr(start, nl - start);
    std::vector<bool> top, bottom;
    for (std::size_t i = 0; i < line.size();) {
      if (line[i] == ' ') {
        top.push_back(false);
        bottom.push_back(false);
        ++i;
        continue;
      }
      std::string_view ch = line.substr(i, 3);
      if (ch == "\u2580") {
        top.push_back(true);
        bottom.push_back(false);
      } else if (ch == "\u2584") {
        top.push_back(false);
        bottom.push_back(true);
      } else if (ch == "\u2588") {
        top.push_back(true);
        bottom.push_back(true);
      } else {
        return {};
      }
      i += 3;
    }
    rows.push_back(std::move(top));
    rows.push_back(std::move(bottom));
    start = nl + 1;
  }
  return rows;
}

// Writes the block as a binary PGM, each module `scale` pixels square.
inline void write_block_pgm(std::string_view block, const std::filesystem::path& file, int scale = 4) {
  auto rows = modules_of_block(block);
  std::size_t w = rows.empty() ? 0 : rows[0].size();
  std::ofstream out(file, std::ios::binary);
  out << "P5\n" << w * scale << " " << rows.size() * scale << "\n255\n";
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t x = 0; x < w; ++x) line.append(scale, x < row.size() && row[x] ? '\0' : '\xff');
    for (int k = 0; k < scale; ++k) out << line;
  }
}

// The text zbarimg reads from the block (its line end removed); empty when
// nothing decodes.
inline std::string decode_block(std::string_view block, const std::filesystem::path& dir) {
  auto file = dir / "qr.pgm";
  write_block_pgm(block, file);
  // QR codes only: with every symbology on, zbarimg now and then also
  // "finds" a short linear barcode in the QR pattern and prints it too.
  std::string cmd = "zbarimg --raw -q -Sdisable -Sqrcode.enable '" + file.string() + "' 2>/dev/null";
  std::FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return {};
  std::string text;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  ::pclose(p);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace kavri::testing
