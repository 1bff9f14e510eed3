// The shapes of vorn's messages, written out by hand once, so that the
// expected output of a test is built from them and a change of wording is
// one edit here. Deliberately not taken from the program's own code: a
// test that borrowed the program's text would agree with any mistake in it.
#pragma once

#include <string>
#include <string_view>

namespace vorn::testing {

/// The lines of a scan and the error line, in one of two looks: Styled,
/// vorn's default, or Plain, as with --disable-styling.
struct Shapes {
  bool IsStyled = false;

  /// A media file, shown by its name.
  [[nodiscard]] std::string Found(std::string_view name) const {
    return "  Found media file " + wrap("\x1b[4m", name, "\x1b[24m") + "\n";
  }
  /// A hidden entry, shown by its walk path.
  [[nodiscard]] std::string Hidden(std::string_view path) const {
    return skipped("Skipping hidden ", path);
  }
  /// A symbolic link inside the tree, shown by its walk path.
  [[nodiscard]] std::string Symlink(std::string_view path) const {
    return skipped("Skipping symlink ", path);
  }
  /// The verbose trace of a walk path; never styled.
  [[nodiscard]] static std::string Trace(std::string_view path) { return std::string(path) + "\n"; }
  /// The verbose note that a media context begins; never styled.
  [[nodiscard]] static std::string NewContext() { return "  New media context\n"; }
  /// The error line that ends a failed run; the closing code comes after the line feed.
  [[nodiscard]] std::string Error(std::string_view text) const {
    return wrap("\x1b[31m", std::string(text) + "\n", "\x1b[39m");
  }

 private:
  [[nodiscard]] std::string wrap(std::string_view open, std::string_view text,
                                 std::string_view close) const {
    if (!IsStyled) return std::string(text);
    return std::string(open).append(text).append(close);
  }
  [[nodiscard]] std::string skipped(std::string_view what, std::string_view path) const {
    return wrap("\x1b[2m", std::string(what) + wrap("\x1b[9m", path, "\x1b[29m"), "\x1b[22m") +
           "\n";
  }
};

/// Lines as written with --disable-styling.
inline constexpr Shapes Plain{false};
/// Lines as written by default.
inline constexpr Shapes Styled{true};

/// What the command line writes on standard error for a malformed line.
inline std::string UsageLine(std::string_view error) {
  return "Incorrect Usage: " + std::string(error) + "\n\n";
}
/// The parse error for an option that is not declared; flag is the word
/// as the error shows it after its one dash ("bogus" for --bogus).
inline std::string NotDefined(std::string_view flag) {
  return "flag provided but not defined: -" + std::string(flag);
}
/// The parse error for a truth value that does not parse; value is shown
/// between the quotes as given, already escaped.
inline std::string InvalidValue(std::string_view value, std::string_view flag) {
  return "invalid value \"" + std::string(value) + "\" for flag -" + std::string(flag) +
         ": parse error";
}
/// The error for a help topic that names no command.
inline std::string NoHelpTopic(std::string_view topic) {
  return "No help topic for '" + std::string(topic) + "'";
}

}  // namespace vorn::testing
