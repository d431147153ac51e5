// The path separators every path handed to the host layer may use: '\\'
// and '/' alike. The one test of them for the host layer and the programs.
#ifndef OS2_SEPARATOR_H
#define OS2_SEPARATOR_H

// True for '\\' and '/'.
inline bool isseparator(char c) { return c == '\\' || c == '/'; }

// True when path holds a separator anywhere, that is, has a directory part.
inline bool hasseparator(const char *path) {
  for (const char *p = path; *p != '\0'; ++p) {
    if (isseparator(*p)) return true;
  }
  return false;
}

#endif  // OS2_SEPARATOR_H
