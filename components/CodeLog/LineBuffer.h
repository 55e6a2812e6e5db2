// A log line under construction: a fixed number of wide characters, so that a line is bounded
// and writing one allocates nothing.
#pragma once

#include <cstddef>
#include <cwchar>

namespace kv::codelog {

// Characters of a line before its "\n", the "[cut]" marker included.
constexpr size_t kMaxLineChars = 4096;

class LineBuffer {
 public:
  LineBuffer() { text_[0] = L'\0'; }
  LineBuffer(const LineBuffer&) = delete;
  LineBuffer& operator=(const LineBuffer&) = delete;

  const wchar_t* text() const { return text_; }
  size_t length() const { return length_; }
  bool cut() const { return cut_; }

  // Room for the characters still to come, and the terminator after them. The marker's room is
  // kept back, so marking a cut never overwrites half an escape.
  wchar_t* tail() { return text_ + length_; }
  size_t room() const { return kMaxLineChars - kMarkerLength - length_; }

  // Takes count characters written at tail(); cut marks text that did not fit.
  void Advance(size_t count, bool cut) {
    length_ += count < room() ? count : room();
    text_[length_] = L'\0';
    cut_ = cut_ || cut;
  }
  void Append(wchar_t c) {
    if (room() == 0) {
      cut_ = true;
      return;
    }
    text_[length_++] = c;
    text_[length_] = L'\0';
  }
  // Ends a cut line in "[cut]" so a reader sees that text is missing.
  void MarkCut() {
    if (!cut_) return;
    wmemcpy(text_ + length_, L"[cut]", kMarkerLength + 1);
    length_ += kMarkerLength;
  }

 private:
  static constexpr size_t kMarkerLength = 5;
  wchar_t text_[kMaxLineChars + 1];
  size_t length_ = 0;
  bool cut_ = false;
};

}  // namespace kv::codelog
