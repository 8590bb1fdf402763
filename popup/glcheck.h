// Reports pending GL errors after an upload step.
#pragma once

#include <cstdio>

namespace popup {

// Reads up to 6 pending GL errors and prints each on `out` (standard error)
// with the caller's description of the step, flushing at once. 1 when the
// last one read was GL_OUT_OF_MEMORY, else 0: only running out of memory
// fails an upload.
int checkGLErrors(const char *description, std::FILE *out = stderr);

// The parameters every uploaded texture gets, on the bound texture: wrap S
// and T GL_CLAMP, magnification and minification GL_LINEAR, each step
// checked with its call written out and " - " + caller ("initTexture()").
// 1 as soon as a step fails.
int setClampLinear(const char *caller, std::FILE *out = stderr);

}  // namespace popup
