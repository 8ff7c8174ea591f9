/* The headers libmvpki shares with its callers compile as C. */
#include "mvpki_interface.h"
#include "mvpki_layout.h"

int zrpki_interface_header_c_check(void) {
  mvpki_fn_zrpkiex_thread_op8 create = zrpkiex_thread_create;
  return create != 0 ? MVPKI_SLOT_zrpkiex_thread_op8 + mvpki_slot_gate(708) + MVPKI_LIBRARY_THREAD
                     : -1;
}
