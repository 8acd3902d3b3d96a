// State: the toast section, the ids of the message toasts shown and what each belongs to.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace vt {

struct ToastSection {
    std::int32_t last_toast_id = 0;
    std::map<std::int32_t, std::string> index;  // toast id -> lower-case message id
};

}  // namespace vt
