#include "io/output/table.h"

#include <algorithm>

#include "io/output/display_width.h"

namespace rigkit::io::output {
namespace {

// A title never widens its column beyond this many columns.
constexpr std::size_t kMaxTitleWidth = 30;

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    const auto nl = text.find('\n', start);
    if (nl == std::string::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

std::size_t WidestLine(const std::string& text) {
  std::size_t w = 0;
  for (const auto& line : SplitLines(text)) w = std::max(w, DisplayWidth(line));
  return w;
}

void AppendPadded(std::string& out, const std::string& text, std::size_t width) {
  out += text;
  const auto w = DisplayWidth(text);
  if (w < width) out.append(width - w, ' ');
}

}  // namespace

TableFormatter& TableFormatter::SetHeader(std::vector<std::string> titles) {
  header_ = std::move(titles);
  return *this;
}

TableFormatter& TableFormatter::Append(std::vector<std::string> cells) {
  rows_.push_back(std::move(cells));
  return *this;
}

Result<std::string> TableFormatter::Format(output::Format format) const {
  if (rows_.empty()) return Fail(ErrEmptyTable);
  if (format != output::Format::Human) return Fail(ErrUnsupportedFormat);

  std::size_t columns = header_.size();
  for (const auto& row : rows_) columns = std::max(columns, row.size());
  std::vector<std::size_t> widths(columns, 0);
  for (std::size_t c = 0; c < header_.size(); ++c) widths[c] = std::min(WidestLine(header_[c]), kMaxTitleWidth);
  for (const auto& row : rows_) {
    for (std::size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], WidestLine(row[c]));
  }

  std::string border = "+";
  for (auto w : widths) border += std::string(w + 2, '-') + "+";
  border += "\n";

  // One logical row, as tall as its tallest cell; `centre` lays the
  // header out, plain rows are padded on the right.
  auto render_row = [&](const std::vector<std::string>& row, bool centre) {
    std::vector<std::vector<std::string>> cells(columns);
    std::size_t height = 1;
    for (std::size_t c = 0; c < columns; ++c) {
      cells[c] = SplitLines(c < row.size() ? row[c] : "");
      height = std::max(height, cells[c].size());
    }
    std::string text;
    for (std::size_t line = 0; line < height; ++line) {
      text += "|";
      for (std::size_t c = 0; c < columns; ++c) {
        std::string cell = line < cells[c].size() ? cells[c][line] : "";
        text += " ";
        if (centre) {
          // A title wider than its column is cut at a character boundary so
          // the frame stays aligned.
          if (DisplayWidth(cell) > widths[c]) cell = CutToWidth(cell, widths[c]);
          const auto free = widths[c] - DisplayWidth(cell);
          const auto left = free / 2;
          text += std::string(left, ' ') + cell + std::string(free - left, ' ');
        } else {
          AppendPadded(text, cell, widths[c]);
        }
        text += " |";
      }
      text += "\n";
    }
    return text;
  };

  std::string out = border;
  if (!header_.empty()) out += render_row(header_, true) + border;
  for (const auto& row : rows_) out += render_row(row, false);
  out += border;
  return out;
}

}  // namespace rigkit::io::output
