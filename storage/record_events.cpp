#include "storage/record_events.h"

namespace larkspan::storage {

RecordEvents& RecordEvents::instance() {
    static RecordEvents events;
    return events;
}

}  // namespace larkspan::storage
