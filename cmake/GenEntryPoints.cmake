# Run as a script: turns the entry-point list (LIST) into one C++ file (OUTPUT) that holds a slot
# per entry point, a stub the slot starts at, the table the loader binds from and, for the media
# libraries, one trampoline per entry point that jumps through its slot.
#
# The list: "[Library]" starts the entry points of a library (a TLibrary name); every other line
# is one entry point, optionally followed by "optional"; "#" starts a comment.
include(${CMAKE_CURRENT_LIST_DIR}/EntryPointList.cmake)
ff_read_entry_points("${LIST}" names libs optionals)

set(stubs "")
set(slots "")
set(table "")
set(trampolines "")
set(index 0)
foreach(name IN LISTS names)
  list(GET libs ${index} lib)
  list(GET optionals ${index} optional)
  string(APPEND stubs "[[noreturn]] void ffstub_${name}() { FFUnboundEntryPoint(\"${name}\"); }\n")
  string(APPEND slots "FF_SLOT TEntrySlot ffslot_${name} = &ffstub_${name};\n")
  string(APPEND table "    {${lib}, \"${name}\", ${optional}, &ffslot_${name}, &ffstub_${name}},\n")
  if(lib IN_LIST FF_TRAMPOLINE_LIBRARIES)
    string(APPEND trampolines "    FF_TRAMPOLINE(${name})\n")
  endif()
  math(EXPR index "${index} + 1")
endforeach()

set(text "// Generated from Src/FFEntryPoints.list by cmake/GenEntryPoints.cmake. Do not edit.
#include \"FFLoadTable.h\"

namespace {
${stubs}} // namespace

#define FF_SLOT __attribute__((visibility(\"hidden\")))
extern \"C\" {
${slots}}

const TEntryPoint GEntryPoints[] = {
${table}};
const size_t GEntryPointCount = sizeof GEntryPoints / sizeof GEntryPoints[0];

#ifndef FF_LINK_DIRECT
// The code calls the media libraries by their ordinary names; these are those names, each a jump
// through its slot, so the arguments and the return reach the library untouched.
#if defined(__x86_64__)
#if defined(__CET__)
#define FF_TRAMPOLINE_ENTRY \"endbr64\\n\"
#else
#define FF_TRAMPOLINE_ENTRY
#endif
#define FF_TRAMPOLINE(name)                                                                        \\
  \".globl \" #name \"\\n.type \" #name \", @function\\n.p2align 4\\n\" #name \":\\n\" FF_TRAMPOLINE_ENTRY     \\
  \"jmp *ffslot_\" #name \"(%rip)\\n.size \" #name \", .-\" #name \"\\n\"
#elif defined(__aarch64__)
#if defined(__ARM_FEATURE_BTI_DEFAULT)
#define FF_TRAMPOLINE_ENTRY \"bti c\\n\"
#else
#define FF_TRAMPOLINE_ENTRY
#endif
#define FF_TRAMPOLINE(name)                                                                        \\
  \".globl \" #name \"\\n.type \" #name \", %function\\n.p2align 4\\n\" #name \":\\n\" FF_TRAMPOLINE_ENTRY     \\
  \"adrp x16, ffslot_\" #name \"\\nldr x16, [x16, #:lo12:ffslot_\" #name \"]\\nbr x16\\n.size \" #name      \\
  \", .-\" #name \"\\n\"
#else
#error \"No trampolines for this architecture: configure with -DFF_LINK_DIRECT=ON\"
#endif
asm(\".pushsection .text\\n\"
${trampolines}    \".popsection\\n\");
#endif
")
file(WRITE "${OUTPUT}" "${text}")
