// The ways the project's WideCharToMultiByte (posix_text.cpp) can take through a text. The fastest
// one the processor has is chosen on the first conversion; the tests run each of them.
#pragma once

enum class Utf8Steps {
  kPortable,  // 4 ASCII units per step, the rest a unit at a time (any processor)
  kSse2,      // 16 ASCII or 8 other units per step
  kAvx2,      // 32 ASCII or 16 other units per step, then the SSE2 steps
};

bool SupportsUtf8Steps(Utf8Steps steps);

// Every conversion from now on takes these steps (an unsupported choice: the fastest again). For
// tests, while no conversion runs.
void UseUtf8Steps(Utf8Steps steps);
void UseFastestUtf8Steps();
