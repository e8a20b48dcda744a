/*
 * Turns the raw bytes of a terminal into key, mouse and paste messages. Feed appends to buf_ and
 * decodes from pos_ until the bytes run out or end inside a sequence; that tail stays for the next
 * call. DecodeOne takes plain characters and control bytes itself and hands escapes to
 * DecodeEscape and DecodeCsi. The start mark of a paste sets in_paste_, and from then on FeedPaste
 * collects bytes until the end mark. An escape at the end of the input is ambiguous, so the caller
 * asks Pending and, when nothing more comes, calls Flush to settle it.
 */
#include "pkg/term/input.h"

#include <cstdint>
#include <optional>

#include "pkg/base/format.h"
#include "pkg/term/utf8.h"

namespace quirn::term {
namespace {

constexpr char kEsc = '\x1b';
constexpr std::string_view kPasteEnd = "\x1b[201~";
// Longer CSI sequences are not ours to decode; dropping them bounds the buffer.
constexpr size_t kMaxSequence = 64;

// Named leaves the second field empty, for keys that type nothing; Typed puts the same text in
// both.
KeyMsg Named(std::string name) { return KeyMsg{std::move(name), ""}; }
KeyMsg Typed(std::string text) { return KeyMsg{text, text}; }

// The name of a C0 control byte or DEL; empty for bytes that are no key.
std::string ControlName(unsigned char c) {
  // These bytes are also ctrl+h, ctrl+i and ctrl+m, so they must be picked out before the general
  // rule below.
  switch (c) {
    case 0x08:
    case 0x7F:
      return "backspace";
    case 0x09:
      return "tab";
    case 0x0D:
      return "enter";
    default:
      break;
  }
  // 0x03 gives 'a' + 3 - 1, "ctrl+c".
  if (c >= 0x01 && c <= 0x1A) return std::string("ctrl+") + static_cast<char>('a' + c - 1);
  return "";
}

// The length of the UTF-8 sequence a lead byte starts; 0 for a byte that
// cannot start one.
size_t Utf8Length(unsigned char lead) {
  // 0xC0 and 0xC1 could start only overlong forms, and bytes above 0xF4 only code points past
  // U+10FFFF.
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// xterm's modifier parameter: 1 + (shift 1, alt 2, ctrl 4).
std::string ModifierPrefix(int mod) {
  // A parameter of 6 leaves bits 5, ctrl and shift, and gives "ctrl+shift+". The order is fixed,
  // so a combination has one spelling for bindings to compare with.
  const int bits = mod > 1 ? mod - 1 : 0;
  std::string prefix;
  if (bits & 2) prefix += "alt+";
  if (bits & 4) prefix += "ctrl+";
  if (bits & 1) prefix += "shift+";
  return prefix;
}

// A key reported by its code point with modifiers (CSI 27;mod;code~ and
// CSI code;mod u). Nothing for codes that name no key.
std::optional<KeyMsg> CodeKey(int code, int mod) {
  const int bits = mod > 1 ? mod - 1 : 0;
  const std::string prefix = ModifierPrefix(mod);
  std::string name;
  switch (code) {
    case 13:
      name = "enter";
      break;
    case 9:
      name = "tab";
      break;
    case 27:
      name = "esc";
      break;
    case 8:
    case 127:
      name = "backspace";
      break;
    case 32:
      // A plain space is text to insert; with modifiers it becomes a name such as "ctrl+space".
      if (bits == 0) return Typed(" ");
      name = "space";
      break;
    default:
      break;
  }
  if (!name.empty()) {
    if (name == "tab" && bits == 1) return Named("shift+tab");
    return Named(prefix + name);
  }
  // Refuses the remaining control codes, surrogates, numbers beyond Unicode and the -1 of a
  // left-out code, before the cast and the encoding.
  if (code < 33 || (code >= 0x7F && code < 0xA0) || code > 0x10FFFF ||
      (code >= 0xD800 && code <= 0xDFFF)) {
    return std::nullopt;
  }
  std::string ch;
  AppendUtf8(ch, static_cast<char32_t>(code));
  const bool letter = (code >= 'a' && code <= 'z') || (code >= 'A' && code <= 'Z');
  if (bits == 0) return Typed(ch);
  if (bits == 1) {
    if (code >= 'a' && code <= 'z') ch[0] = static_cast<char>(ch[0] - 'a' + 'A');
    return Typed(ch);
  }
  // Ctrl with a capital is named by the small letter: code 67 with modifier 5 is "ctrl+c", the
  // same name the byte 0x03 gets.
  if (letter && (bits & 4) && ch[0] >= 'A' && ch[0] <= 'Z')
    ch[0] = static_cast<char>(ch[0] - 'A' + 'a');
  return Named(prefix + ch);
}

// Parameters of a CSI sequence; -1 where one is left out. Sub-parameters
// after ':' are ignored.
std::vector<int> ParseParams(std::string_view body) {
  // "1;5:2" gives {1, 5}, and an empty body gives {-1}.
  std::vector<int> params;
  int value = -1;
  bool in_sub = false;
  for (char c : body) {
    if (c == ';') {
      params.push_back(value);
      value = -1;
      in_sub = false;
    } else if (c == ':') {
      in_sub = true;
    } else if (c >= '0' && c <= '9' && !in_sub) {
      value = (value < 0 ? 0 : value) * 10 + (c - '0');
      // The cap keeps the next multiplication by ten within int, however many digits come.
      if (value > 1'000'000) value = 1'000'000;
    }
  }
  params.push_back(value);
  return params;
}

// The two low bits of `b` pick the button, 4, 8 and 16 are modifiers, 32 marks motion and 64 the
// wheel. So 20 is a left press with shift and ctrl. Coordinates arrive counted from 1 and leave
// counted from 0.
std::optional<MouseMsg> DecodeMouse(int b, int x, int y, bool release) {
  if (b < 0 || b >= 128) return std::nullopt;  // buttons beyond the wheel
  MouseMsg m;
  m.X = x > 0 ? x - 1 : 0;
  m.Y = y > 0 ? y - 1 : 0;
  m.Shift = (b & 4) != 0;
  m.Alt = (b & 8) != 0;
  m.Ctrl = (b & 16) != 0;
  const int low = b & 3;
  if (b & 64) {
    // A wheel step is reported as a press alone; 65 has low bits 1 and means wheel down.
    if (release) return std::nullopt;
    constexpr MouseButton kWheel[] = {MouseButton::kWheelUp, MouseButton::kWheelDown,
                                      MouseButton::kWheelLeft, MouseButton::kWheelRight};
    m.Button = kWheel[low];
    m.Action = MouseAction::kPress;
    return m;
  }
  constexpr MouseButton kButton[] = {MouseButton::kLeft, MouseButton::kMiddle, MouseButton::kRight,
                                     MouseButton::kNone};
  m.Button = kButton[low];
  // Tested before the release: 35 is 32 + 3, the mouse moving with no button held, not a button
  // let go.
  if (b & 32) {
    m.Action = MouseAction::kMotion;
  } else if (release || low == 3) {
    // The old encoding reports a release as low bits 3, without telling which button; the '<' form
    // tells it by its final 'm'.
    m.Action = MouseAction::kRelease;
  } else {
    m.Action = MouseAction::kPress;
  }
  return m;
}

}  // namespace

void InputDecoder::Feed(std::string_view bytes, std::vector<Msg>& out) {
  buf_.append(bytes);
  for (;;) {
    // A paste may end in the middle of the buffer; the loop then goes on to decode the keys behind
    // it.
    if (in_paste_) {
      FeedPaste(out);
      if (in_paste_) break;
      continue;
    }
    if (pos_ >= buf_.size()) break;
    if (DecodeOne(out) == Step::kIncomplete) break;
  }
  // Consumed bytes are removed once per call, so between calls the kept tail starts at index 0.
  buf_.erase(0, pos_);
  pos_ = 0;
}

bool InputDecoder::Pending() const {
  // Half a UTF-8 character or an unfinished paste does not count: those wait for more bytes, not
  // for a timeout.
  return !in_paste_ && pos_ < buf_.size() && buf_[pos_] == kEsc;
}

void InputDecoder::Flush(std::vector<Msg>& out) {
  if (!Pending()) return;
  const std::string_view rest = std::string_view(buf_).substr(pos_);
  // With nothing following, these prefixes are keys in their own right. Other unfinished
  // sequences, such as "\x1b[1;", are dropped without a message.
  if (rest == "\x1b") {
    out.emplace_back(Named("esc"));
  } else if (rest == "\x1b[") {
    out.emplace_back(Named("alt+["));
  } else if (rest == "\x1bO") {
    out.emplace_back(Named("alt+O"));
  }
  buf_.clear();
  pos_ = 0;
}

// Takes one item at pos_. kDone means pos_ has moved on, perhaps without a message; kIncomplete
// leaves it in place, so the same bytes are tried again after the next read. Feed's loop ends only
// because both hold.
InputDecoder::Step InputDecoder::DecodeOne(std::vector<Msg>& out) {
  const auto c = static_cast<unsigned char>(buf_[pos_]);
  // Must come before the control range, which includes the escape byte.
  if (c == kEsc) return DecodeEscape(out);
  if (c < 0x20 || c == 0x7F) {
    std::string name = ControlName(c);
    if (!name.empty()) out.emplace_back(Named(std::move(name)));
    ++pos_;
    return Step::kDone;
  }
  if (c < 0x80) {
    out.emplace_back(Typed(std::string(1, static_cast<char>(c))));
    ++pos_;
    return Step::kDone;
  }
  const size_t len = Utf8Length(c);
  if (len == 0) {
    ++pos_;
    return Step::kDone;
  }
  const std::string_view rest = std::string_view(buf_).substr(pos_);
  if (rest.size() < len) {
    // The rest of a character split over two reads; a byte that cannot
    // continue it shows it never will.
    for (size_t k = 1; k < rest.size(); ++k) {
      if ((static_cast<unsigned char>(rest[k]) & 0xC0) != 0x80) {
        ++pos_;
        return Step::kDone;
      }
    }
    return Step::kIncomplete;
  }
  const base::DecodedRune rune = base::DecodeRune(rest.substr(0, len));
  // The size test lets a U+FFFD that was really sent through, as that takes three bytes.
  if (rune.rune == base::kRuneError && rune.size == 1) {
    ++pos_;
    return Step::kDone;
  }
  const uint32_t cp = rune.rune;
  std::string text(rest.substr(0, rune.size));
  pos_ += rune.size;
  // C1 controls are no keys.
  if (cp >= 0x80 && cp < 0xA0) return Step::kDone;
  out.emplace_back(Typed(std::move(text)));
  return Step::kDone;
}

InputDecoder::Step InputDecoder::DecodeEscape(std::vector<Msg>& out) {
  // May be the esc key or the start of a sequence; the next byte or Flush decides.
  if (pos_ + 1 >= buf_.size()) return Step::kIncomplete;
  const auto next = static_cast<unsigned char>(buf_[pos_ + 1]);
  if (next == '[') return DecodeCsi(out);
  if (next == 'O') {
    if (pos_ + 2 >= buf_.size()) return Step::kIncomplete;
    const char final = buf_[pos_ + 2];
    // The three bytes are consumed even if the letter is unknown, so it does not show up as typed
    // text.
    pos_ += 3;
    switch (final) {
      case 'A':
        out.emplace_back(Named("up"));
        break;
      case 'B':
        out.emplace_back(Named("down"));
        break;
      case 'C':
        out.emplace_back(Named("right"));
        break;
      case 'D':
        out.emplace_back(Named("left"));
        break;
      case 'H':
        out.emplace_back(Named("home"));
        break;
      case 'F':
        out.emplace_back(Named("end"));
        break;
      default:
        break;
    }
    return Step::kDone;
  }
  if (next == kEsc) {
    // Two presses of esc that arrived together, not alt+esc.
    out.emplace_back(Named("esc"));
    // Takes just the first escape, as the second may start a sequence: "\x1b\x1b[A" gives "esc",
    // then "up".
    ++pos_;
    return Step::kDone;
  }
  if (next < 0x20 || next == 0x7F) {
    const std::string name = ControlName(next);
    // Escape followed by 0x7F becomes "alt+backspace".
    if (!name.empty()) out.emplace_back(Named("alt+" + name));
    pos_ += 2;
    return Step::kDone;
  }
  if (next < 0x80) {
    out.emplace_back(Named(std::string("alt+") + static_cast<char>(next)));
    pos_ += 2;
    return Step::kDone;
  }
  const size_t len = Utf8Length(next);
  const std::string_view rest = std::string_view(buf_).substr(pos_ + 1);
  if (len != 0 && rest.size() < len) return Step::kIncomplete;
  const base::DecodedRune rune = base::DecodeRune(rest.substr(0, len == 0 ? 1 : len));
  // The byte behind the escape starts no valid character, so the escape counts as a key and the
  // byte is left for DecodeOne.
  if (len == 0 || (rune.rune == base::kRuneError && rune.size == 1)) {
    out.emplace_back(Named("esc"));
    ++pos_;
    return Step::kDone;
  }
  out.emplace_back(Named("alt+" + std::string(rest.substr(0, rune.size))));
  pos_ += 1 + rune.size;
  return Step::kDone;
}

InputDecoder::Step InputDecoder::DecodeCsi(std::vector<Msg>& out) {
  size_t i = pos_ + 2;
  for (;; ++i) {
    if (i >= buf_.size()) return Step::kIncomplete;
    const auto c = static_cast<unsigned char>(buf_[i]);
    // Bytes from 0x40 to 0x7E end the sequence; those from 0x20 to 0x3F belong to its body.
    // Anything else breaks it off: in "\x1b[1\x1b[A" the second escape is kept and read as "up".
    if (c >= 0x40 && c <= 0x7E) break;
    if (c < 0x20 || c > 0x3F || i - pos_ > kMaxSequence) {
      // Not a sequence we can read: drop what came so far, keep the byte.
      pos_ = i;
      return Step::kDone;
    }
  }
  const char final = buf_[i];
  std::string_view body = std::string_view(buf_).substr(pos_ + 2, i - pos_ - 2);
  const size_t end = i + 1;

  // The old mouse encoding: "CSI M" and three bytes, each offset by 32.
  if (final == 'M' && body.empty()) {
    // Checked before pos_ moves, so a report cut by the end of a read is decoded again from its
    // start.
    if (end + 3 > buf_.size()) return Step::kIncomplete;
    // The bytes 32, 33, 33 give button 0 at 1, 1, which is a left press in the top left cell.
    const int b = static_cast<unsigned char>(buf_[end]) - 32;
    const int x = static_cast<unsigned char>(buf_[end + 1]) - 32;
    const int y = static_cast<unsigned char>(buf_[end + 2]) - 32;
    pos_ = end + 3;
    if (auto m = DecodeMouse(b, x, y, false)) out.emplace_back(*m);
    return Step::kDone;
  }
  // From here the sequence counts as consumed, so one that matches nothing below vanishes without
  // a trace.
  pos_ = end;

  char marker = 0;
  if (!body.empty() && (body[0] == '<' || body[0] == '=' || body[0] == '>' || body[0] == '?')) {
    marker = body[0];
    body.remove_prefix(1);
  }
  const std::vector<int> params = ParseParams(body);
  auto param = [&](size_t k, int fallback) {
    // Unlike a left-out number, a zero is kept: button 0 is the left one.
    return k < params.size() && params[k] >= 0 ? params[k] : fallback;
  };

  if (marker == '<') {
    if ((final == 'M' || final == 'm') && params.size() >= 3) {
      // "\x1b[<0;5;3M" is a left press at X 4, Y 2; with 'm' at the end it is the release.
      if (auto m = DecodeMouse(param(0, -1), param(1, 1), param(2, 1), final == 'm')) {
        out.emplace_back(*m);
      }
    }
    return Step::kDone;
  }
  // Other marked sequences are not keys, even where their final letter is one used below.
  if (marker != 0) return Step::kDone;

  auto modified = [&](const char* name) {
    // "\x1b[1;5A" gives "ctrl+up"; "\x1b[A" has no second number and gives plain "up".
    out.emplace_back(Named(ModifierPrefix(param(1, 1)) + name));
  };
  switch (final) {
    case 'A':
      modified("up");
      break;
    case 'B':
      modified("down");
      break;
    case 'C':
      modified("right");
      break;
    case 'D':
      modified("left");
      break;
    case 'H':
      modified("home");
      break;
    case 'F':
      modified("end");
      break;
    case 'Z':
      out.emplace_back(Named("shift+tab"));
      break;
    case 'u':
      if (auto key = CodeKey(param(0, -1), param(1, 1))) out.emplace_back(*key);
      break;
    case '~':
      switch (param(0, -1)) {
        case 1:
        case 7:
          modified("home");
          break;
        case 4:
        case 8:
          modified("end");
          break;
        case 2:
          modified("insert");
          break;
        case 3:
          modified("delete");
          break;
        case 5:
          modified("pgup");
          break;
        case 6:
          modified("pgdown");
          break;
        case 27:
          // Here the modifier stands before the code: "\x1b[27;5;13~" is "ctrl+enter", while the
          // 'u' form has the code first.
          if (auto key = CodeKey(param(2, -1), param(1, 1))) out.emplace_back(*key);
          break;
        case 200:
          // Feed sends the bytes that follow to FeedPaste, so escapes and line ends inside a paste
          // do not act as keys.
          in_paste_ = true;
          paste_.clear();
          break;
        default:
          break;
      }
      break;
    default:
      break;
  }
  return Step::kDone;
}

void InputDecoder::FeedPaste(std::vector<Msg>& out) {
  const size_t found = buf_.find(kPasteEnd, pos_);
  if (found != std::string::npos) {
    paste_.append(buf_, pos_, found - pos_);
    pos_ = found + kPasteEnd.size();
    in_paste_ = false;
    // Cleaned in one piece at the end, so a character or a CR LF split between two reads is seen
    // whole.
    out.emplace_back(PasteMsg{SanitizePaste(paste_)});
    paste_.clear();
    return;
  }
  // Keep what may be the start of the end marker for the next read.
  const size_t available = buf_.size() - pos_;
  // The end mark has six bytes and was not found, so at most five of it can be waiting. Of 100
  // bytes, 95 are stored and 5 stay in the buffer for the next search.
  const size_t keep = available < kPasteEnd.size() - 1 ? available : kPasteEnd.size() - 1;
  paste_.append(buf_, pos_, available - keep);
  pos_ = buf_.size() - keep;
}

// Reduces pasted text to printable characters, tabs and "\n". An escape byte goes but what follows
// it stays: "\x1b[31m" leaves "[31m".
std::string SanitizePaste(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\r') {
      out += '\n';
      // CR LF is one line end, so both bytes are skipped together; a lone CR counts as one too.
      i += (i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
      continue;
    }
    if (c == '\n' || c == '\t') {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (c < 0x20 || c == 0x7F) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    const base::DecodedRune rune = base::DecodeRune(text.substr(i));
    if (rune.rune == base::kRuneError && rune.size == 1) {
      // Skips a single byte, so decoding picks up again at the next valid character.
      ++i;
      continue;
    }
    // Code points from 0x80 to 0x9F are control characters in two-byte form and are left out.
    if (rune.rune >= 0xA0) out.append(text.substr(i, rune.size));
    i += rune.size;
  }
  return out;
}

}  // namespace quirn::term
