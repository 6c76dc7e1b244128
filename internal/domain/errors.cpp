#include "internal/domain/errors.h"

namespace brivantelo::domain {

const base::Error ErrProfileNotFound = base::Error::Sentinel("profile not found");
const base::Error ErrInvoiceNotFound = base::Error::Sentinel("invoice not found");
const base::Error ErrInvoiceConflict =
    base::Error::Sentinel("La factura ha cambiado. Vuelve a cargarla antes de guardar.");

}  // namespace brivantelo::domain
