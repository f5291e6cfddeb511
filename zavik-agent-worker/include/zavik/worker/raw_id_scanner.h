// RawIdScanner: the raw request id of a line that is too long to keep, found while the line
// streams past. Fed the line's bytes in pieces of any size, it keeps only its parse state (the
// open brackets, at most 127, and the pieces of a number or escape being read), never the line,
// and at the end answers exactly what raw_request_id would answer for the whole line: the
// top-level "id" member (its last occurrence) when the line is one well-formed JSON object and
// that member is a string; none otherwise. The same JSON rules apply as for a whole read:
// nesting deeper than 127, malformed escapes, lone surrogates, control characters in strings
// and numbers beyond the range of a double all make the line unreadable.
//
// Two limits keep its memory bounded whatever the line holds: an id longer than `max_id_bytes`
// is not kept (the answer is then none), and a number keeps at most 800 significant digits
// (enough to decide whether it is out of range).
//
// The line must be valid UTF-8 (the line reader checks that on its own); a string's bytes are
// passed over as they are.
//
// Thread-safety: one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zavik::worker {

class RawIdScanner {
 public:
  explicit RawIdScanner(std::size_t max_id_bytes) : max_id_bytes_(max_id_bytes) {}

  void feed(std::string_view bytes);
  // After the line's last byte (its line end not included).
  std::optional<std::string> finish();

 private:
  enum class State : std::uint8_t {
    Value,        // a value begins (after whitespace)
    FirstElement, // after "[": a value or "]"
    FirstMember,  // after "{": a key or "}"
    NextMember,   // after "," in an object: a key
    Colon,        // after a key
    AfterValue,   // "," or the closing bracket, or only whitespace at the top level
    String,       // inside a string (key or value)
    Escape,       // after a reverse solidus
    Hex,          // inside the four digits of \u
    LowBackslash, // after a high surrogate escape: "\" must follow
    LowU,         // then "u"
    Literal,      // inside true, false or null
    Number,
    Failed,
  };
  enum class NumberPart : std::uint8_t { Sign, Zero, Int, Dot, Frac, ExpMark, ExpSign, Exp };

  void fail() { state_ = State::Failed; }
  void begin_value(char c);
  void after_value();
  void open(char bracket);
  void close(char bracket);
  // Appends one decoded code point to the key or value being read.
  void take_code_point(std::uint32_t cp);
  void take_bytes(std::string_view bytes);
  void end_string();
  bool number_byte(char c);  // false: the byte ends the number (and is handled anew)
  bool end_number();         // false: the number is unreadable

  const std::size_t max_id_bytes_;
  State state_ = State::Value;
  std::string stack_;  // open brackets, innermost last
  bool top_is_object_ = false;

  // The string being read: a top-level key (compared with "id" as it goes) or the value of a
  // top-level "id" member (kept).
  bool in_key_ = false;
  bool key_is_id_ = false;     // the key read so far still spells a prefix of "id"
  std::size_t key_length_ = 0;
  bool value_is_id_ = false;   // the value being read belongs to a top-level "id" key
  bool capturing_ = false;
  bool id_too_long_ = false;
  std::string capture_;
  // The answer so far: the last top-level "id" member's value, when it was a string.
  std::optional<std::string> id_;
  bool id_is_string_ = false;

  // \u escapes.
  int hex_left_ = 0;
  std::uint32_t hex_value_ = 0;
  std::uint32_t high_surrogate_ = 0;  // nonzero while the low half of a pair is read

  // Literals.
  std::string_view literal_rest_;

  // Numbers, decided as a whole read decides them.
  NumberPart part_ = NumberPart::Sign;
  bool negative_ = false;
  bool is_float_ = false;
  bool int_fits_ = true;
  std::uint64_t int_value_ = 0;
  std::string digits_;         // significant digits, at most kMaxDigits
  bool digits_dropped_ = false;  // a nonzero significant digit past them
  bool any_digit_ = false;     // a significant (nonzero-led) digit was seen
  long long int_digits_ = 0;
  long long frac_zeros_ = 0;   // zeros after the point before the first significant digit
  bool int_zero_ = false;      // the integer part is 0
  long long exp_ = 0;
  bool exp_negative_ = false;
};

}  // namespace zavik::worker
