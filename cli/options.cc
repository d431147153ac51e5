/*
 * Sorts a command line into options and arguments as a commandform describes them. readcommand
 * walks argv, hands words that start with dashes to readlong or readshort and collects the others.
 * Those two look the option up in the form's table and write through the pointers stored there, so
 * flags and values reach the program directly. What they return is a READ_ code, and any code but
 * READ_ON ends the walk in answer, which prints the help, the version or a refusal and sets the
 * exit status. Options read before that point stay set.
 */
#include "cli/options.h"

#include <stdio.h>
#include <string.h>

#include "base/closeout.h"
#include "cli/driver.h"
#include "cli/refusals.h"

// What one option argument asked for.
enum { READ_ON, READ_REFUSED, READ_HELP, READ_VERSION };

// Takes a length so that the name in "--name=value" can be compared in place, without a copy. The
// lengths must be equal, so "--qui" does not match "--quiet": names cannot be shortened.
static const optionspec *longspec(const commandform *form, const char *name, size_t length) {
  for (size_t i = 0; i < form->count; i++) {
    const char *have = form->specs[i].name;
    if (strlen(have) == length && memcmp(have, name, length) == 0) return &form->specs[i];
  }
  return NULL;
}

// readshort stops at the end of the word before it looks a letter up, so a shortname of 0 is never
// matched.
static const optionspec *shortspec(const commandform *form, char letter) {
  for (size_t i = 0; i < form->count; i++) {
    if (form->specs[i].shortname == letter) return &form->specs[i];
  }
  return NULL;
}

static int takevalue(const commandform *form, const optionspec *spec, const char *value) {
  // The check comes before the write: with room for 2, values[0] and values[1] are filled and a
  // third value is refused. *count must hold a valid start value before the first call.
  if (*spec->count >= spec->room) {
    fprintf(stderr, "%s: %s given more than %zu times; give it at most %zu times\n",
            form->program, spec->name, spec->room, spec->room);
    return READ_REFUSED;
  }
  // Only the pointer is stored. It points into argv, even for the tail of "--name=value".
  spec->values[(*spec->count)++] = value;
  return READ_ON;
}

// as is the spelling the user typed, "-x" or "--name", so the advice repeats the same form.
static int needsvalue(const commandform *form, const char *as, const optionspec *spec) {
  fprintf(stderr, "%s: %s needs a value; give it as %s %s\n", form->program, as, as,
          spec->valuename != NULL ? spec->valuename : "VALUE");
  return READ_REFUSED;
}

static int unknownoption(const commandform *form, const char *arg) {
  fprintf(stderr, "%s: unknown option %s; %s --help lists the options (-- ends them)\n",
          form->program, arg, form->program);
  return READ_REFUSED;
}

// "--name", "--name=value" or "--name value" at argv[*at]; *at moves past
// what it took.
static int readlong(const commandform *form, int argc, char **argv, int *at) {
  const char *arg = argv[*at];
  const char *equals = strchr(arg, '=');
  // Only the part before the first '=' is the name. "--name=a=b" gives the value "a=b", and
  // "--name=" gives an empty value, not a missing one.
  size_t length = equals != NULL ? (size_t)(equals - arg) : strlen(arg);
  const optionspec *spec = longspec(form, arg, length);
  if (spec == NULL) return unknownoption(form, arg);
  if (spec->values == NULL) {
    if (equals != NULL) {
      fprintf(stderr, "%s: %s takes no value; give %s alone\n", form->program, arg,
              spec->name);
      return READ_REFUSED;
    }
    *spec->flag = 1;
    return READ_ON;
  }
  if (equals != NULL) return takevalue(form, spec, equals + 1);
  if (*at + 1 >= argc) return needsvalue(form, spec->name, spec);
  // The next word is taken whatever it starts with, even "--" or another option. Moving *at here
  // keeps readcommand's loop from reading the value a second time.
  return takevalue(form, spec, argv[++*at]);
}

// "-x", "-xy" (flags), "-xVALUE" or "-x VALUE" at argv[*at].
static int readshort(const commandform *form, int argc, char **argv, int *at) {
  const char *arg = argv[*at];
  // Flags let the loop go on to the next letter, while an option with a value ends it. If v is a
  // flag and o takes a value, "-vofile" sets v and then gives o the value "file".
  for (const char *letter = arg + 1; *letter != '\0'; letter++) {
    const optionspec *spec = shortspec(form, *letter);
    if (spec == NULL) {
      // The table is searched first, so h inside a bundle asks for help only when the form has no
      // option of that letter.
      if (*letter == 'h') return READ_HELP;
      char shown[3] = {'-', *letter, '\0'};
      return unknownoption(form, letter == arg + 1 && arg[2] == '\0' ? arg : shown);
    }
    if (spec->values == NULL) {
      *spec->flag = 1;
      continue;
    }
    char as[3] = {'-', *letter, '\0'};
    if (letter[1] != '\0') return takevalue(form, spec, letter + 1);
    if (*at + 1 >= argc) return needsvalue(form, as, spec);
    return takevalue(form, spec, argv[++*at]);
  }
  return READ_ON;
}

// The return value tells readcommand's caller to stop; whether the run succeeded is in *status. A
// refusal must have written its own line on standard error before it gets here.
static int answer(const commandform *form, int asked, const char *programpath, int *status) {
  if (asked == READ_HELP) {
    form->printhelp(programpath);
    *status = closeoutput(form->program);
  } else if (asked == READ_VERSION) {
    printf("%s %s\n", form->program, VAULT_VERSION);
    *status = closeoutput(form->program);
  } else {
    *status = refuse(form->program, form->printusage, programpath);
  }
  return 1;
}

// The words that ask for the help text or the version wherever an option
// may stand: the long forms, -h, and the long forms typed with one dash
// ("-help" is read as "--help", not as -h followed by the letters e, l
// and p). READ_ON for any other word.
static int askedfor(const char *arg) {
  if (strcmp(arg, "--help") == 0 || strcmp(arg, "-help") == 0 || strcmp(arg, "-h") == 0)
    return READ_HELP;
  if (strcmp(arg, "--version") == 0 || strcmp(arg, "-version") == 0) return READ_VERSION;
  return READ_ON;
}

int readcommand(const commandform *form, int argc, char **argv, const char **arguments,
                int *taken, int *status) {
  const char *programpath = argc > 0 ? argv[0] : NULL;
  *taken = 0;
  *status = 0;
  // This test has to come before the exact count: with exact at 1, a lone "--help" would otherwise
  // be taken as the argument.
  if (argc == 2 && askedfor(argv[1]) != READ_ON)
    return answer(form, askedfor(argv[1]), programpath, status);

  int count = 0;
  // With exact at 4 and argc at 5, argv[1] to argv[4] are copied unread, so a cipher named "-x"
  // needs no "--" before it.
  if (form->exact != 0 && argc - 1 == form->exact) {
    for (int at = 1; at < argc; at++) arguments[count++] = argv[at];
  } else {
    int ended = 0;
    for (int at = 1; at < argc; at++) {
      const char *arg = argv[at];
      int asked = READ_ON;
      // A lone "-" has nothing after the dash and counts as an argument. After "--" the other
      // tests are skipped, so a second "--" is an argument too.
      if (ended || arg[0] != '-' || arg[1] == '\0') {
        arguments[count++] = arg;
      } else if (strcmp(arg, "--") == 0) {
        ended = 1;
      } else if (askedfor(arg) != READ_ON) {
        asked = askedfor(arg);
      } else if (arg[1] == '-') {
        // readlong and readshort get the address of at because they may use up the following word
        // as a value.
        asked = readlong(form, argc, argv, &at);
      } else {
        asked = readshort(form, argc, argv, &at);
      }
      if (asked != READ_ON) return answer(form, asked, programpath, status);
    }
  }
  // The exact path is checked here as well, so exact must lie between least and most to be of use.
  if (count < form->least || count > form->most) {
    tellcount(form->program, count, form->least, form->most, form->arguments);
    return answer(form, READ_REFUSED, programpath, status);
  }
  *taken = count;
  return 0;
}
