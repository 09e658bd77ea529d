/* Code of the consuming project, built with -Werror and the project's own
 * warning level: -Wshadow and -Wconversion (Tarvelin's warnings) would reject
 * it, so it compiles only if none of Tarvelin's flags reach this target. */
#include <tarvelin.h>

short consumer_narrow(int value);

short consumer_narrow(int value) {
  int scaled = value * 2;
  {
    int scaled = 1; /* shadows the outer one */
    value += scaled;
  }
  return value + scaled; /* int to short */
}
