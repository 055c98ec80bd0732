/*
 * Fills a UUID through libuuid and prints it into 37 bytes: 36 characters plus the closing NUL.
 */
#include "util/uuid.h"

#include <uuid/uuid.h>

namespace rigkit::util {

std::string NewUUID() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

}  // namespace rigkit::util
