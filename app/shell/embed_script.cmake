# Build step: the script the shell injects into the page, compiled into the
# program byte for byte as `bridge_script()`.
# Usage: cmake -DINPUT=<bridge.js> -DOUTPUT=<output.cpp> -P embed_script.cmake
file(READ "${INPUT}" bytes HEX)
# Forty bytes to a line, each as \xNN, as the page's assets are written.
string(LENGTH "${bytes}" length)
set(escaped "")
set(at 0)
while(at LESS length)
  string(SUBSTRING "${bytes}" ${at} 80 line)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" line "${line}")
  if(at GREATER 0)
    string(APPEND escaped "\"\n    \"")
  endif()
  string(APPEND escaped "${line}")
  math(EXPR at "${at} + 80")
endwhile()
set(text "// Generated from app/shell/bridge.js by embed_script.cmake. Do not edit.
#include \"app/shell/bridge.hpp\"

namespace kestrove::shell {
namespace {

constexpr char kScript[] =
    \"${escaped}\";

}  // namespace

std::string_view bridge_script() { return std::string_view(kScript, sizeof kScript - 1); }

}  // namespace kestrove::shell
")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
  if(old STREQUAL text)
    return()  # keep the timestamp
  endif()
endif()
file(WRITE "${OUTPUT}" "${text}")
