// The writers that style a finished console line on its way to the outputs.
//
// sourceSpacerWriter puts a space after the first "source=" when none
// follows it, so the location reads as its own word ("source= runner:42").
//
// colorWriter colours the line with ANSI escape sequences: the level token
// by level, the values of chosen keys by `fieldStyles`, or the whole line by
// `lineStyles` (the reset then follows the line break). It walks the line
// token by token without copying it, writing each piece to its destination
// as it goes: one write per whitespace byte, several per styled token.
//
// Both are called inside the text formatter's single write of a line, under
// its lock, so the pieces of one line never interleave with another's.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "tressle/handler.h"

namespace tressle {

inline constexpr std::string_view kReset = "\33[0m";

// The style of the level token by level name ("" when none).
std::string_view levelStyle(std::string_view level_name);

class sourceSpacerWriter final : public Writer {
 public:
  explicit sourceSpacerWriter(std::shared_ptr<Writer> dst) : dst_(std::move(dst)) {}
  WriteResult Write(std::string_view line) override;

 private:
  std::shared_ptr<Writer> dst_;
};

class colorWriter final : public Writer {
 public:
  colorWriter(std::shared_ptr<Writer> dst, std::map<std::string, std::string> field_styles,
              std::map<std::string, std::string> line_styles)
      : dst_(std::move(dst)), fieldStyles_(std::move(field_styles)), lineStyles_(std::move(line_styles)) {}
  WriteResult Write(std::string_view line) override;

 private:
  std::shared_ptr<Writer> dst_;
  std::map<std::string, std::string> fieldStyles_;
  std::map<std::string, std::string> lineStyles_;
};

// The pieces below are the steps of colorWriter, exposed for tests.

// Space, tab, carriage return, line feed.
bool isSpaceByte(char c);
// Whether the quote at line[i] is preceded by an odd number of backslashes.
bool escapedQuote(std::string_view line, size_t i);
// The end of the value starting at `start`: past its closing unescaped quote
// when quoted (the end of the line when there is none), else the first
// whitespace byte or the end.
size_t findValueEnd(std::string_view line, size_t start);
// The text after the first "level=" up to whitespace, or "".
std::string_view levelToken(std::string_view line);

}  // namespace tressle
