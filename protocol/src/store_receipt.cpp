/*
 * Encodes the receipt and passes it, with its nonce, to the transaction in
 * detail::record_receipt_bytes.
 */
#include "protocol/src/receipt.hpp"
#include "protocol/src/store.hpp"

namespace protocol {

base::Result<bool, StoreError> store_record_receipt(const Store& store, const Receipt& receipt) {
  return detail::record_receipt_bytes(store, receipt.nonce, receipt_encode(receipt));
}

}  // namespace protocol
