#include "frame.hpp"

#include <cstdlib>
#include <cstring>
#include <string_view>

// R's own interrupt: the handlers of "interrupt" conditions, then the jump
// to the top level, exactly as for Ctrl-C during R code. Declared by R for
// graphics devices (R_ext/GraphicsDevice.h), which also defer interrupts.
extern "C" void Rf_onintr(void);

namespace pairsieve::rlib {

namespace {

// The text of the most recent error raised to R; R's error handler reads it
// after this library's frames are gone, so it lives in static storage.
char* last_error_text = nullptr;

[[noreturn]] void raise_stored(char* owned) {
  std::free(last_error_text);
  last_error_text = owned;
  Rf_error("%s", last_error_text);
}

char* copy_text(std::string_view a, std::string_view b) noexcept {
  char* out = static_cast<char*>(std::malloc(a.size() + b.size() + 1));
  if (out == nullptr) return nullptr;
  std::memcpy(out, a.data(), a.size());
  std::memcpy(out + a.size(), b.data(), b.size());
  out[a.size() + b.size()] = '\0';
  return out;
}

char* copy_or_fallback(std::string_view a, std::string_view b) noexcept {
  char* text = copy_text(a, b);
  return text != nullptr ? text : copy_text("out of memory", {});
}

// Crash reports: silent unless the environment asks for them.
using CrashHook = void (*)(const char* routine, const char* message);

void print_report(const char* routine, const char* message) {
  REprintf("pairsieve: %s failed: %s\n", routine, message);
}

CrashHook current_hook = print_report;
CrashHook previous_hook = nullptr;

bool reports_enabled() {
  const char* value = std::getenv("PAIRSIEVE_CRASH_REPORTS");
  if (value == nullptr) return false;
  if (std::strcmp(value, "1") == 0) return true;
  static constexpr char word[] = "true";
  if (std::strlen(value) != 4) return false;
  for (int i = 0; i < 4; ++i) {
    const char c = value[i];
    if (c != word[i] && c != word[i] - ('a' - 'A')) return false;
  }
  return true;
}

void gated_report(const char* routine, const char* message) {
  if (reports_enabled() && previous_hook != nullptr) previous_hook(routine, message);
}

}  // namespace

void raise_r_error(const char* message) {
  char* owned = copy_or_fallback(message, {});
  raise_stored(owned);
}

const char* last_error() { return last_error_text != nullptr ? last_error_text : ""; }

void install_crash_report_hook() {
  if (current_hook == gated_report) return;
  previous_hook = current_hook;
  current_hook = gated_report;
}

void report_crash(const char* routine, const char* message) { current_hook(routine, message); }

namespace detail {

Outcome failure(std::string_view prefix, std::string_view text, bool report) noexcept {
  return Outcome{R_NilValue, copy_or_fallback(prefix, text), report, nullptr};
}

Outcome out_of_memory(const char* routine) noexcept {
  return failure(routine, ": out of memory (the system refused an allocation)", false);
}

SEXP finish(const char* routine, Outcome outcome) {
  if (outcome.unwind != nullptr) R_ContinueUnwind(outcome.unwind);
  if (outcome.interrupted) Rf_onintr();
  if (outcome.error != nullptr) {
    if (outcome.report) report_crash(routine, outcome.error);
    raise_stored(outcome.error);
  }
  return outcome.value;
}

}  // namespace detail

}  // namespace pairsieve::rlib
