// md2html: turns the user's guide (a plain subset of Markdown: headings, paragraphs, "-" and
// "1." lists with indented continuation lines, tables, `code` and **bold**) into one HTML
// page at build time. Usage: md2html IN.md OUT.html
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string Escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// `code` and **bold**; everything else escaped.
std::string Inline(const std::string& text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '`') {
      const size_t end = text.find('`', i + 1);
      if (end != std::string::npos) {
        out += "<code>" + Escape(text.substr(i + 1, end - i - 1)) + "</code>";
        i = end + 1;
        continue;
      }
    }
    if (text.compare(i, 2, "**") == 0) {
      const size_t end = text.find("**", i + 2);
      if (end != std::string::npos) {
        out += "<strong>" + Inline(text.substr(i + 2, end - i - 2)) + "</strong>";
        i = end + 2;
        continue;
      }
    }
    out += Escape(std::string(1, text[i]));
    ++i;
  }
  return out;
}

std::string Trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

std::vector<std::string> Cells(const std::string& row) {
  std::string inner = Trim(row);
  if (!inner.empty() && inner.front() == '|') inner.erase(0, 1);
  if (!inner.empty() && inner.back() == '|') inner.pop_back();
  std::vector<std::string> cells;
  std::string cell;
  for (size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] == '\\' && i + 1 < inner.size() && inner[i + 1] == '|') {
      cell += '|';
      ++i;
    } else if (inner[i] == '|') {
      cells.push_back(Trim(cell));
      cell.clear();
    } else {
      cell += inner[i];
    }
  }
  cells.push_back(Trim(cell));
  return cells;
}

// The list item marker's length ("- " or "12. "), 0 when the line starts no item.
size_t ItemMarker(const std::string& line, bool& ordered) {
  if (line.rfind("- ", 0) == 0) {
    ordered = false;
    return 2;
  }
  size_t d = 0;
  while (d < line.size() && line[d] >= '0' && line[d] <= '9') ++d;
  if (d > 0 && line.compare(d, 2, ". ") == 0) {
    ordered = true;
    return d + 2;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: md2html IN.md OUT.html\n";
    return 2;
  }
  std::ifstream in(argv[1]);
  if (!in) {
    std::cerr << "md2html: cannot read " << argv[1] << "\n";
    return 1;
  }
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    lines.push_back(l);
  }

  std::ostringstream body;
  std::string title;
  size_t i = 0;
  auto blank = [&](size_t k) { return Trim(lines[k]).empty(); };
  while (i < lines.size()) {
    const std::string& line = lines[i];
    if (blank(i)) {
      ++i;
      continue;
    }
    size_t level = 0;
    while (level < line.size() && line[level] == '#') ++level;
    if (level > 0 && level <= 6 && line.size() > level && line[level] == ' ') {
      const std::string text = Trim(line.substr(level));
      if (level == 1 && title.empty()) title = text;
      body << "<h" << level << ">" << Inline(text) << "</h" << level << ">\n";
      ++i;
      continue;
    }
    if (line.rfind('|', 0) == 0) {
      body << "<table>\n";
      bool header = i + 1 < lines.size() && lines[i + 1].find("---") != std::string::npos;
      while (i < lines.size() && lines[i].rfind('|', 0) == 0) {
        const bool separator = lines[i].find("---") != std::string::npos &&
                               lines[i].find_first_not_of("|-: ") == std::string::npos;
        if (!separator) {
          const char* tag = header ? "th" : "td";
          body << "<tr>";
          for (const std::string& c : Cells(lines[i]))
            body << "<" << tag << ">" << Inline(c) << "</" << tag << ">";
          body << "</tr>\n";
          header = false;
        }
        ++i;
      }
      body << "</table>\n";
      continue;
    }
    bool ordered = false;
    if (ItemMarker(line, ordered) > 0) {
      const bool listOrdered = ordered;
      body << (listOrdered ? "<ol>\n" : "<ul>\n");
      while (i < lines.size()) {
        bool o = false;
        const size_t marker = ItemMarker(lines[i], o);
        if (marker == 0 || o != listOrdered) break;
        std::string item = lines[i].substr(marker);
        ++i;
        while (i < lines.size() && !blank(i) && (lines[i][0] == ' ' || lines[i][0] == '\t'))
          item += " " + Trim(lines[i++]);
        body << "<li>" << Inline(item) << "</li>\n";
        while (i < lines.size() && blank(i) && i + 1 < lines.size()) {
          bool o2 = false;
          if (ItemMarker(lines[i + 1], o2) > 0 && o2 == listOrdered) {
            ++i;
          } else {
            break;
          }
        }
      }
      body << (listOrdered ? "</ol>\n" : "</ul>\n");
      continue;
    }
    std::string paragraph = Trim(line);
    ++i;
    while (i < lines.size() && !blank(i) && lines[i].rfind('#', 0) != 0 &&
           lines[i].rfind('|', 0) != 0) {
      bool o = false;
      if (ItemMarker(lines[i], o) > 0) break;
      paragraph += " " + Trim(lines[i++]);
    }
    body << "<p>" << Inline(paragraph) << "</p>\n";
  }

  std::ofstream out(argv[2]);
  out << "<!DOCTYPE html>\n<html lang=\"ru\">\n<head>\n<meta charset=\"utf-8\">\n<title>"
      << Escape(title) << "</title>\n<style>\n"
      << "body { font-family: sans-serif; max-width: 50em; margin: 2em auto; padding: 0 1em;"
         " line-height: 1.45; }\n"
      << "table { border-collapse: collapse; margin: 1em 0; }\n"
      << "th, td { border: 1px solid #999; padding: 0.3em 0.6em; text-align: left;"
         " vertical-align: top; }\n"
      << "code { background: #eee; padding: 0 0.2em; }\n"
      << "</style>\n</head>\n<body>\n"
      << body.str() << "</body>\n</html>\n";
  if (!out) {
    std::cerr << "md2html: cannot write " << argv[2] << "\n";
    return 1;
  }
  return 0;
}
