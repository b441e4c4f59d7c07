// QV_HOT marks a function whose loop is where the time goes (a byte-by-byte scan). In a
// MIPS16e build (QV_MIPS16) such a function stays MIPS32 code: there the compressed code
// runs some 1.7 times the instructions for the same loop.
#pragma once

#if defined(__mips16)
#define QV_HOT __attribute__((nomips16))
#else
#define QV_HOT
#endif
