#include "platform/standin/sqlite_setup.h"

#include <sqlite3.h>

#include <mutex>

namespace quillon::platform::standin {

void PrepareSqlite() {
  static std::once_flag once;
  std::call_once(once, [] {
    // No page cache set aside up front: by default every connection's cache starts with a block of
    // twenty pages (several hundred KB with the stores' 16 KiB pages), most of which an idle reader
    // never touches. Pages are allocated as they are read instead. This must come before the library
    // is initialised; if something else has initialised it already, the call fails and the default
    // stays, which only costs memory.
    (void)sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);
    (void)sqlite3_initialize();
  });
}

}  // namespace quillon::platform::standin
