// The result record every answer resolves to, beside its reply text.
#include "actor/result.h"

namespace actor {

nb::dict result_record(nb::handle finished_reason, nb::handle cost) {
    nb::dict record;
    record["finished_reason"] = finished_reason;
    record["cost"] = cost;
    return record;
}

}  // namespace actor
