// JSON text for the programs' --json output: strings that stay valid JSON
// and reach a terminal safely whatever bytes a stored name holds.
#ifndef BASE_JSON_H
#define BASE_JSON_H

// 1 when text (zero-terminated) is well-formed UTF-8: no overlong form, no
// surrogate, nothing above U+10FFFF; else 0.
int jsonwellformed(const char *text);

// text as a JSON string on standard output: '"' and '\\' escaped, control
// characters (C0, DEL and C1) as \u escapes, a byte outside well-formed
// UTF-8 as U+FFFD.
void putjsonstring(const char *text);

// text's bytes as a JSON string of lowercase hex digits, for a name the
// string above cannot give back.
void putjsonbytes(const char *text);

#endif  // BASE_JSON_H
