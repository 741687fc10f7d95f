// Linked into every target: undefined behaviour anywhere in the code under test (the
// module libraries are built with recoverable UBSan) stops the run like a crash does, so
// libFuzzer keeps the input instead of only printing a warning.

extern "C" const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }
