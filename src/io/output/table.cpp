#include "io/output/table.h"

#include <algorithm>

#include "io/output/display_width.h"
#include "util/printable.h"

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

// A cell as the terminal will show it: its line feeds start the cell's
// lines, every other control (the tab too, whose width depends on where it
// falls) is written as its escape, so the column is measured as shown.
std::string ShownCell(const std::string& text) {
  const auto lines = SplitLines(text);
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += util::EscapeControls(lines[i]);
  }
  return out;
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

// The text's words (runs without blanks or line ends) laid out greedily on
// lines of at most `width` columns.
std::string WrapWords(const std::string& text, std::size_t width) {
  std::string out, line;
  std::size_t line_width = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ' ' || text[i] == '\n' || text[i] == '\t') {
      ++i;
      continue;
    }
    std::size_t end = text.find_first_of(" \n\t", i);
    if (end == std::string::npos) end = text.size();
    std::string word = text.substr(i, end - i);
    i = end;
    const auto w = DisplayWidth(word);
    if (!line.empty() && line_width + 1 + w > width) {
      out += line + "\n";
      line.clear();
      line_width = 0;
    }
    if (!line.empty()) {
      line += " ";
      ++line_width;
    }
    line += word;
    line_width += w;
  }
  return out + line;
}

std::string CapitalTitle(std::string title) {
  for (char& c : title) {
    if (c == '_' || c == '.') {
      c = ' ';
    } else if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return title;
}

}  // namespace

TableFormatter& TableFormatter::SetCapitalHeaders(bool on) {
  capital_headers_ = on;
  return *this;
}

TableFormatter& TableFormatter::SetWrappedColumn(std::size_t column, std::size_t width) {
  wrap_ = true;
  wrap_column_ = column;
  wrap_width_ = width;
  return *this;
}

TableFormatter& TableFormatter::SetHeader(std::vector<std::string> titles) {
  header_ = std::move(titles);
  return *this;
}

TableFormatter& TableFormatter::Append(std::vector<std::string> cells) {
  for (auto& c : cells) c = ShownCell(c);
  rows_.push_back(std::move(cells));
  return *this;
}

Result<std::string> TableFormatter::Format(output::Format format) const {
  if (rows_.empty()) return Fail(ErrEmptyTable);
  if (format != output::Format::Human) return Fail(ErrUnsupportedFormat);

  std::vector<std::string> header = header_;
  if (capital_headers_) {
    for (auto& t : header) t = CapitalTitle(std::move(t));
  }
  std::vector<std::vector<std::string>> wrapped;
  if (wrap_) {
    wrapped = rows_;
    for (auto& row : wrapped) {
      if (wrap_column_ < row.size()) row[wrap_column_] = WrapWords(row[wrap_column_], wrap_width_);
    }
  }
  const auto& rows = wrap_ ? wrapped : rows_;

  std::size_t columns = header.size();
  for (const auto& row : rows) columns = std::max(columns, row.size());
  if (wrap_) columns = std::max(columns, wrap_column_ + 1);
  std::vector<std::size_t> widths(columns, 0);
  for (std::size_t c = 0; c < header.size(); ++c) widths[c] = std::min(WidestLine(header[c]), kMaxTitleWidth);
  if (wrap_) widths[wrap_column_] = std::max(widths[wrap_column_], wrap_width_);
  for (const auto& row : rows) {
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
  if (!header.empty()) out += render_row(header, true) + border;
  for (const auto& row : rows) out += render_row(row, false);
  out += border;
  return out;
}

}  // namespace rigkit::io::output
