// Decoding what the terminal sends: bytes become key, mouse and paste
// messages (their names and fields are in msg.h).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/term/msg.h"

namespace quirn::term {

// Turns the bytes read from a terminal into messages. Reads may split a
// sequence or a character anywhere; the decoder keeps the unfinished part.
// A lone ESC stays pending: the reader calls Flush after a short wait with
// no more input, and it becomes "esc". Unknown sequences are dropped, never
// typed. A bracketed paste becomes one PasteMsg, whatever it holds.
class InputDecoder {
 public:
  // Decodes `bytes` after what is left from earlier calls, appending the
  // messages they complete.
  void Feed(std::string_view bytes, std::vector<Msg>& out);

  // True while an ESC waits for the rest of its sequence (Flush after the wait).
  bool Pending() const;

  // Gives up waiting: a lone ESC becomes "esc", "ESC [" and "ESC O" become
  // "alt+[" and "alt+O", an unfinished sequence is dropped. A paste in
  // progress keeps waiting for its end.
  void Flush(std::vector<Msg>& out);

 private:
  enum class Step { kDone, kIncomplete };
  // Decodes one key or sequence at the front of buf_[pos_...].
  Step DecodeOne(std::vector<Msg>& out);
  Step DecodeEscape(std::vector<Msg>& out);
  Step DecodeCsi(std::vector<Msg>& out);
  void FeedPaste(std::vector<Msg>& out);

  std::string buf_;
  size_t pos_ = 0;
  bool in_paste_ = false;
  std::string paste_;
};

// What a paste keeps: tabs and line breaks (CR LF and CR become "\n") and
// the printable text; every other control character (ESC included, so no
// pasted sequence survives as one), C1 controls and bytes that are not
// UTF-8 are dropped.
std::string SanitizePaste(std::string_view text);

}  // namespace quirn::term
