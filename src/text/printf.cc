/*
 * Formats text from a Go-style format string and a list of Arg values; a verb that does not fit
 * leaves a mark in the output instead of failing. Printer::Run walks the format, resets the flags
 * at each verb and hands one argument to PrintArg, which picks a method by the argument's kind.
 * These methods append to one output string and share the flags of the current verb, so one that
 * switches a flag off for a moment must restore it. GoErrorfFromArgs uses the same printer, which
 * also notes the errors printed with %w, and makes them causes of the new error.
 */
#include "text/printf.h"

#include <algorithm>

#include "text/quote.h"
#include "text/strconv.h"
#include "text/unicode.h"
#include "text/utf8.h"

namespace qm::text {

namespace detail {

Arg StringArg(std::string_view s) {
  Arg a;
  a.kind = Arg::Kind::String;
  a.type = "string";
  a.s = s;
  return a;
}

Arg ErrorArg(const qm::Error& e) {
  Arg a;
  if (!e) return a;  // a nil error prints as <nil>
  a.kind = Arg::Kind::Error;
  a.type = "*errors.errorString";
  a.err = e;
  return a;
}

// Takes over text that was made for this argument. The type name shows up in the mark for a verb
// that does not fit.
Arg OwnedStringer(std::string text, const char* type) {
  Arg a;
  a.kind = Arg::Kind::String;
  a.type = type;
  a.owned = std::move(text);
  a.owns_text = true;
  a.stringer = true;
  return a;
}

}  // namespace detail

namespace {

// Index 16 holds the letter of the "0x" or "0X" prefix, so one table gives both digits and prefix
// in the right case.
constexpr std::string_view kLowerDigits = "0123456789abcdefx";
constexpr std::string_view kUpperDigits = "0123456789ABCDEFX";
constexpr int kMaxNum = 1000000;  // larger widths and precisions are refused, as in Go

// The printer of one Sprintf call: Go's pp and fmt state.
class Printer {
 public:
  Printer(std::string& out, std::span<const Arg> args, std::vector<size_t>* wrapped)
      : out_(out), args_(args), wrapped_(wrapped) {}

  void Run(std::string_view format);

 private:
  struct Flags {
    bool plus = false, minus = false, sharp = false, space = false, zero = false;
    bool plus_v = false, sharp_v = false;
    bool wid_present = false, prec_present = false;
    int wid = 0, prec = 0;
  };

  void PrintArg(const Arg& a, char32_t verb);
  void BadVerb(const Arg& a, char32_t verb);
  void FmtBool(const Arg& a, char32_t verb);
  void FmtInteger(const Arg& a, uint64_t v, bool is_signed, char32_t verb);
  void FmtFloat(const Arg& a, char32_t verb);
  void FmtString(const Arg& a, std::string_view s, char32_t verb);

  void Integer(uint64_t u, int base, bool is_signed, char32_t verb, std::string_view digits);
  void Float(double v, int bits, char verb, int prec);
  void Hex(std::string_view s, std::string_view digits);
  void Pad(std::string_view s);
  void WritePadding(int n);
  std::string_view Truncate(std::string_view s) const;
  bool IntFromArg(size_t& arg_num, int& num);

  std::string& out_;
  std::span<const Arg> args_;
  std::vector<size_t>* wrapped_;
  Flags f_;
  // Set while BadVerb prints the value. PrintArg then skips an argument's own text and shows the
  // underlying value.
  bool erroring_ = false;
  size_t current_ = 0;  // index of the argument being printed
};

// A width already filled gives n <= 0 and adds nothing. Zeros go only to the left, where they
// cannot change a number's value.
void Printer::WritePadding(int n) {
  if (n <= 0) return;
  out_.append(static_cast<size_t>(n), f_.zero && !f_.minus ? '0' : ' ');
}

void Printer::Pad(std::string_view s) {
  if (!f_.wid_present || f_.wid == 0) {
    out_ += s;
    return;
  }
  // Width counts code points, not bytes: a two-byte letter at width 3 gets two spaces.
  const int width = f_.wid - static_cast<int>(RuneCount(s));
  if (!f_.minus) {
    WritePadding(width);
    out_ += s;
  } else {
    out_ += s;
    WritePadding(width);
  }
}

// Precision counts code points and cuts between them, so a character is never split. With
// precision 2 and a text of a one-byte, a two-byte and a one-byte character, the loop stops at i =
// 3 and keeps three bytes.
std::string_view Printer::Truncate(std::string_view s) const {
  if (!f_.prec_present) return s;
  int n = f_.prec;
  size_t i = 0;
  while (i < s.size()) {
    if (--n < 0) return s.substr(0, i);
    i += DecodeRune(s.substr(i)).size;
  }
  return s;
}

// Writes the mark for a verb that does not fit, with the value in its %v form: %d with the string
// hi gives "%!d(string=hi)". The flags still apply to the value, so %5d gives "%!d(string=   hi)".
void Printer::BadVerb(const Arg& a, char32_t verb) {
  erroring_ = true;
  out_ += "%!";
  AppendRune(out_, verb);
  out_ += '(';
  if (a.kind == Arg::Kind::Nil) {
    out_ += "<nil>";
  } else {
    out_ += a.type;
    out_ += '=';
    PrintArg(a, 'v');
  }
  out_ += ')';
  erroring_ = false;
}

void Printer::FmtBool(const Arg& a, char32_t verb) {
  if (verb == 't' || verb == 'v') {
    Pad(a.b ? "true" : "false");
  } else {
    BadVerb(a, verb);
  }
}

// Builds the number backwards, lowest digit first, then prefix and sign, and reverses it at the
// end; that is why the prefixes are spelled "b0" and "o0".
void Printer::Integer(uint64_t u, int base, bool is_signed, char32_t verb, std::string_view digits) {
  const bool negative = is_signed && static_cast<int64_t>(u) < 0;
  // Unsigned negation also holds for the smallest int64_t, whose magnitude of 2^63 has no signed
  // form.
  if (negative) u = 0 - u;
  int prec = 0;
  if (f_.prec_present) {
    prec = f_.prec;
    // Precision 0 and value 0 print nothing but padding.
    if (prec == 0 && u == 0) {
      const bool old_zero = f_.zero;
      f_.zero = false;
      WritePadding(f_.wid);
      f_.zero = old_zero;
      return;
    }
  } else if (f_.zero && !f_.minus && f_.wid_present) {
    // Zero padding becomes a precision, so the zeros land between sign and digits. "%+05d" with
    // 42: prec is 5 - 1 = 4, the digits fill up to "0042" and the sign makes "+0042".
    prec = f_.wid;
    if (negative || f_.plus || f_.space) --prec;  // room for the sign
  }
  std::string buf;
  do {
    buf += digits[u % static_cast<uint64_t>(base)];
    u /= static_cast<uint64_t>(base);
  } while (u > 0);
  while (static_cast<int>(buf.size()) < prec) buf += '0';
  if (f_.sharp) {
    if (base == 2) {
      buf += "b0";
    } else if (base == 8) {
      // Octal gets a leading zero only when it has none: 8 gives "010", and 0 stays "0".
      if (buf.back() != '0') buf += '0';
    } else if (base == 16) {
      buf += digits[16];
      buf += '0';
    }
  }
  if (verb == 'O') buf += "o0";
  if (negative) {
    buf += '-';
  } else if (f_.plus) {
    buf += '+';
  } else if (f_.space) {
    buf += ' ';
  }
  std::reverse(buf.begin(), buf.end());
  // Zero padding was done above as precision, or is off because of one.
  const bool old_zero = f_.zero;
  f_.zero = false;
  Pad(buf);
  f_.zero = old_zero;
}

void Printer::FmtInteger(const Arg& a, uint64_t v, bool is_signed, char32_t verb) {
  switch (verb) {
    case 'v':
    case 'd': Integer(v, 10, is_signed, verb, kLowerDigits); return;
    case 'b': Integer(v, 2, is_signed, verb, kLowerDigits); return;
    case 'o':
    case 'O': Integer(v, 8, is_signed, verb, kLowerDigits); return;
    case 'x': Integer(v, 16, is_signed, verb, kLowerDigits); return;
    case 'X': Integer(v, 16, is_signed, verb, kUpperDigits); return;
    case 'c':
    case 'q': {
      // A negative int arrives as a huge unsigned value and so becomes kRuneError as well.
      char32_t r = v > kMaxRune ? kRuneError : static_cast<char32_t>(v);
      if (is_signed && static_cast<int64_t>(v) < 0) r = kRuneError;
      if (verb == 'c') {
        Pad(EncodeRune(r));
      } else {
        Pad(QuoteRune(r));
      }
      return;
    }
    case 'U': {
      // "U+%04X", with '#' followed by the quoted character when printable.
      std::string s = "U+";
      std::string hex;
      uint64_t u = v;
      do {
        hex += kUpperDigits[u % 16];
        u /= 16;
      } while (u > 0);
      // A precision can raise the minimum of four digits but not lower it. 65 gives "U+0041", and
      // with '#' "U+0041 'A'".
      const int min_digits = f_.prec_present && f_.prec > 4 ? f_.prec : 4;
      while (static_cast<int>(hex.size()) < min_digits) hex += '0';
      s.append(hex.rbegin(), hex.rend());
      if (f_.sharp && v <= kMaxRune && IsPrint(static_cast<char32_t>(v))) {
        s += " '";
        AppendRune(s, static_cast<char32_t>(v));
        s += '\'';
      }
      // Zero padding would put its zeros in front of the "U+".
      const bool old_zero = f_.zero;
      f_.zero = false;
      Pad(s);
      f_.zero = old_zero;
      return;
    }
  }
  BadVerb(a, verb);
}

// prec is the verb's default, used unless the format gives one; -1 asks FormatFloat for the
// shortest digits that still identify the value at this bit size.
void Printer::Float(double v, int bits, char verb, int prec) {
  if (f_.prec_present) prec = f_.prec;
  // num always starts with a sign, dropped below when not wanted.
  std::string num = FormatFloat(v, verb, prec, bits);
  if (num[0] != '-' && num[0] != '+') num.insert(num.begin(), '+');
  if (f_.space && num[0] == '+' && !f_.plus) num[0] = ' ';
  if (num[1] == 'I' || num[1] == 'N') {
    // Infinities and NaN are not padded with zeros.
    const bool old_zero = f_.zero;
    f_.zero = false;
    // NaN loses the sign added above unless a sign or a space was asked for. Infinity keeps it and
    // prints as "+Inf".
    if (num[1] == 'N' && !f_.space && !f_.plus) num.erase(0, 1);
    Pad(num);
    f_.zero = old_zero;
    return;
  }
  if (f_.plus || num[0] != '+') {
    // The sign goes before zero padding.
    if (f_.zero && !f_.minus && f_.wid_present && f_.wid > static_cast<int>(num.size())) {
      // "%08.2f" with -3.14159: num is "-3.14", so the sign goes out first, then 8 - 5 = 3 zeros
      // and the rest, giving "-0003.14".
      out_ += num[0];
      WritePadding(f_.wid - static_cast<int>(num.size()));
      out_.append(num, 1);
      return;
    }
    Pad(num);
    return;
  }
  Pad(std::string_view(num).substr(1));
}

void Printer::FmtFloat(const Arg& a, char32_t verb) {
  switch (verb) {
    case 'v': Float(a.f, a.float_bits, 'g', -1); return;
    case 'g':
    case 'G': Float(a.f, a.float_bits, static_cast<char>(verb), -1); return;
    case 'f':
    case 'F': Float(a.f, a.float_bits, 'f', 6); return;
    case 'e':
    case 'E': Float(a.f, a.float_bits, static_cast<char>(verb), 6); return;
  }
  BadVerb(a, verb);
}

// Precision counts input bytes here, not characters or digits. The output width is worked out in
// advance because the digits go straight to out_ rather than through Pad.
void Printer::Hex(std::string_view s, std::string_view digits) {
  size_t length = s.size();
  if (f_.prec_present && f_.prec >= 0 && static_cast<size_t>(f_.prec) < length) length = static_cast<size_t>(f_.prec);
  int width = 2 * static_cast<int>(length);
  // An empty string prints no prefix, just the padding.
  if (width == 0) {
    if (f_.wid_present) WritePadding(f_.wid);
    return;
  }
  // With a space each byte stands alone and '#' prefixes each of them: "% #x" with "ab" is 2 * 2 *
  // 2 + 1 = 9 wide, "0x61 0x62". Without the space a single prefix adds 2.
  if (f_.space) {
    if (f_.sharp) width *= 2;
    width += static_cast<int>(length) - 1;
  } else if (f_.sharp) {
    width += 2;
  }
  if (f_.wid_present && f_.wid > width && !f_.minus) WritePadding(f_.wid - width);
  if (f_.sharp) {
    out_ += '0';
    out_ += digits[16];
  }
  for (size_t i = 0; i < length; ++i) {
    if (f_.space && i > 0) {
      out_ += ' ';
      if (f_.sharp) {
        out_ += '0';
        out_ += digits[16];
      }
    }
    const auto c = static_cast<unsigned char>(s[i]);
    out_ += digits[c >> 4];
    out_ += digits[c & 0xF];
  }
  if (f_.wid_present && f_.wid > width && f_.minus) WritePadding(f_.wid - width);
}

void Printer::FmtString(const Arg& a, std::string_view s, char32_t verb) {
  switch (verb) {
    case 'v':
      if (f_.sharp_v) {
        Pad(Quote(Truncate(s)));
      } else {
        Pad(Truncate(s));
      }
      return;
    case 's': Pad(Truncate(s)); return;
    case 'x': Hex(s, kLowerDigits); return;
    case 'X': Hex(s, kUpperDigits); return;
    case 'q': {
      // Cut before quoting, so quotes and escapes do not count towards the precision: "%.2q" with
      // hello gives "he" in quotes.
      const std::string_view t = Truncate(s);
      Pad(f_.plus ? QuoteToASCII(t) : Quote(t));
      return;
    }
  }
  BadVerb(a, verb);
}

void Printer::PrintArg(const Arg& a, char32_t verb) {
  if (a.kind == Arg::Kind::Nil) {
    if (verb == 'v') {
      Pad("<nil>");
    } else {
      BadVerb(a, verb);
    }
    return;
  }
  const bool stringable = verb == 'v' || verb == 's' || verb == 'x' || verb == 'X' || verb == 'q';
  // Comes before the switch on the kind, so a number that carries its own text prints that text
  // for %v but its digits for %d.
  if (a.stringer && !erroring_ && stringable) {
    FmtString(a, a.Text(), verb);
    return;
  }
  switch (a.kind) {
    case Arg::Kind::Nil: return;
    case Arg::Kind::Bool: FmtBool(a, verb); return;
    case Arg::Kind::Int: FmtInteger(a, static_cast<uint64_t>(a.i), true, verb); return;
    case Arg::Kind::Uint: FmtInteger(a, a.u, false, verb); return;
    case Arg::Kind::Float: FmtFloat(a, verb); return;
    case Arg::Kind::String: FmtString(a, a.Text(), verb); return;
    case Arg::Kind::Error:
      if (erroring_) {
        // What Go shows for the *errors.errorString behind the error.
        out_ += "&{";
        out_ += a.err.Message();
        out_ += '}';
        return;
      }
      // Notes which argument was wrapped, then prints it as %v does. Without a list to fill, %w is
      // just %v.
      if (verb == 'w') {
        if (wrapped_ != nullptr) wrapped_->push_back(current_);
        verb = 'v';
      }
      if (verb == 'v' || stringable) {
        FmtString(a, a.err.Message(), verb);
      } else {
        BadVerb(a, verb);
      }
      return;
    case Arg::Kind::List:
      // Refused for lists because current_ names the whole argument: each index in wrapped_ has to
      // lead to an argument that is itself an error, as GoErrorfFromArgs reads its err.
      if (verb == 'w') {
        BadVerb(a, verb);
        return;
      }
      out_ += '[';
      for (size_t i = 0; i < a.list.size(); ++i) {
        if (i > 0) out_ += ' ';
        // The flags apply to each element, not to the list: "%03d" with 1 and 2 gives "[001 002]".
        PrintArg(a.list[i], verb);
      }
      out_ += ']';
      return;
  }
}

// Reads a '*' width or precision from the next argument.
bool Printer::IntFromArg(size_t& arg_num, int& num) {
  num = 0;
  if (arg_num >= args_.size()) return false;
  // The argument is used up even when it is no usable number, so the verb takes the one after it.
  const Arg& a = args_[arg_num++];
  bool ok = false;
  if (a.kind == Arg::Kind::Int && !a.stringer && a.i >= -kMaxNum && a.i <= kMaxNum) {
    num = static_cast<int>(a.i);
    ok = true;
  } else if (a.kind == Arg::Kind::Uint && a.u <= static_cast<uint64_t>(kMaxNum)) {
    num = static_cast<int>(a.u);
    ok = true;
  }
  return ok;
}

void Printer::Run(std::string_view format) {
  size_t arg_num = 0;
  const size_t end = format.size();
  size_t i = 0;
  const auto parse_num = [&](int& num) {
    num = 0;
    const size_t start = i;
    bool too_large = false;
    while (i < end && format[i] >= '0' && format[i] <= '9') {
      if (num > kMaxNum) too_large = true;
      num = num * 10 + (format[i] - '0');
      ++i;
    }
    if (too_large) num = 0;
    return i > start && !too_large;
  };
  while (i < end) {
    const size_t last = i;
    while (i < end && format[i] != '%') ++i;
    if (i > last) out_ += format.substr(last, i - last);
    if (i >= end) break;
    ++i;  // the '%'
    f_ = Flags{};
    for (; i < end; ++i) {
      const char c = format[i];
      if (c == '#') {
        f_.sharp = true;
      } else if (c == '0') {
        f_.zero = !f_.minus;  // zero padding only to the left
      } else if (c == '+') {
        f_.plus = true;
      } else if (c == '-') {
        f_.minus = true;
        f_.zero = false;
      } else if (c == ' ') {
        f_.space = true;
      } else {
        break;
      }
    }
    if (i < end && format[i] == '*') {
      ++i;
      f_.wid_present = IntFromArg(arg_num, f_.wid);
      if (!f_.wid_present) out_ += "%!(BADWIDTH)";
      // A negative '*' width means left-aligned: "%*d" with -5 and 42 prints 42 and three spaces.
      if (f_.wid < 0) {
        f_.wid = -f_.wid;
        f_.minus = true;
        f_.zero = false;
      }
    } else {
      f_.wid_present = parse_num(f_.wid);
    }
    if (i + 1 < end && format[i] == '.') {
      ++i;
      if (i < end && format[i] == '*') {
        ++i;
        f_.prec_present = IntFromArg(arg_num, f_.prec);
        if (f_.prec < 0) {
          f_.prec = 0;
          f_.prec_present = false;
        }
        if (!f_.prec_present) out_ += "%!(BADPREC)";
      } else {
        // A dot without digits is precision 0, so "%.f" prints no decimals.
        if (!parse_num(f_.prec)) f_.prec = 0;
        f_.prec_present = true;
      }
    }
    // The format ended inside a verb: "100%" gives "100%!(NOVERB)".
    if (i >= end) {
      out_ += "%!(NOVERB)";
      break;
    }
    const DecodedRune d = DecodeRune(format.substr(i));
    const char32_t verb = d.rune;
    i += d.size;
    if (verb == '%') {
      out_ += '%';  // takes no argument, ignores width and precision
      continue;
    }
    // The scan goes on after a missing argument, so later verbs get their own mark: "%d %d" with
    // just 1 gives "1 %!d(MISSING)".
    if (arg_num >= args_.size()) {
      out_ += "%!";
      AppendRune(out_, verb);
      out_ += "(MISSING)";
      continue;
    }
    // For %v, '+' and '#' are moved to flags of their own so that the number methods do not see
    // them: "%+v" with 5 prints "5", not "+5".
    if (verb == 'v') {
      f_.sharp_v = f_.sharp;
      f_.sharp = false;
      f_.plus_v = f_.plus;
      f_.plus = false;
    }
    current_ = arg_num;
    PrintArg(args_[arg_num], verb);
    ++arg_num;
  }
  // Arguments that no verb took are listed with their types: "%d" with 1 and the string x gives
  // "1%!(EXTRA string=x)". The flags are cleared so that the last verb's width does not reach
  // them.
  if (arg_num < args_.size()) {
    f_ = Flags{};
    out_ += "%!(EXTRA ";
    for (size_t k = arg_num; k < args_.size(); ++k) {
      if (k > arg_num) out_ += ", ";
      const Arg& a = args_[k];
      if (a.kind == Arg::Kind::Nil) {
        out_ += "<nil>";
      } else {
        out_ += a.type;
        out_ += '=';
        PrintArg(a, 'v');
      }
    }
    out_ += ')';
  }
}

}  // namespace

namespace detail {

// Appends to out without clearing it. wrapped may be null when the caller does not need the %w
// arguments.
void AppendSprintf(std::string& out, std::string_view format, std::span<const Arg> args, std::vector<size_t>* wrapped) {
  Printer(out, args, wrapped).Run(format);
}

}  // namespace detail

Error GoErrorfFromArgs(std::string_view format, std::span<const Arg> args) {
  std::string message;
  std::vector<size_t> wrapped;
  detail::AppendSprintf(message, format, args, &wrapped);
  std::vector<Error> causes;
  // Causes keep the order of their %w verbs. A nil error adds none: its argument has kind Nil, so
  // %w prints "%!w(<nil>)" and no index is noted.
  for (size_t k : wrapped) {
    // The same error given twice is one cause.
    if (std::none_of(causes.begin(), causes.end(), [&](const Error& e) { return e.SameIdentity(args[k].err); })) {
      causes.push_back(args[k].err);
    }
  }
  // Without a wrapped error the result has no cause, one is attached directly, and several are
  // joined into a single cause first.
  if (causes.empty()) return Error::New(std::move(message));
  if (causes.size() == 1) return Error::WithCause(std::move(message), std::move(causes.front()));
  return Error::WithCause(std::move(message), Error::Join(std::move(causes)));
}

}  // namespace qm::text
