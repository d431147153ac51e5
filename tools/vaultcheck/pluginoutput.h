// What the plug-in wrote on standard output and standard error in the
// checks' processes: kept apart from the report and shown after it,
// labelled and escaped, so that nothing it writes (escape sequences, lines
// that look like a check's) can pass for a line of vaultcheck's.
#ifndef TOOLS_VAULTCHECK_PLUGINOUTPUT_H
#define TOOLS_VAULTCHECK_PLUGINOUTPUT_H

#include "tools/vaultcheck/runner.h"

// Keeps what run's child wrote under the name of the check it ran for
// ("initcrypt" for the mounting); takes the bytes out of run.
void keepoutput(const char *check, childrun *run);

// Prints everything kept, under a heading of its own, and lets it go;
// nothing when the plug-in wrote nothing. Each line of the plug-in's is
// labelled with the check and the stream; a byte that is not printable
// ASCII, and the backslash, are shown as \xNN.
void printoutput(void);

#endif  // TOOLS_VAULTCHECK_PLUGINOUTPUT_H
