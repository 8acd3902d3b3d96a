# Every target of ours builds with the same strict warnings, as errors.
add_library(vt_warnings INTERFACE)
target_compile_options(vt_warnings INTERFACE
    -Wall -Wextra -Wpedantic -Werror -Wshadow -Wconversion -Wsign-conversion
    -Wnon-virtual-dtor -Wold-style-cast -Wcast-align -Woverloaded-virtual
    -Wnull-dereference -Wimplicit-fallthrough -Wformat=2)

add_library(vt_sanitizers INTERFACE)
if(VT_SANITIZE)
    list(JOIN VT_SANITIZE "," _vt_san)
    target_compile_options(vt_sanitizers INTERFACE -fsanitize=${_vt_san} -fno-omit-frame-pointer
                                                   -fno-sanitize-recover=all)
    target_link_options(vt_sanitizers INTERFACE -fsanitize=${_vt_san})
    # Apply to third-party code compiled into our binaries too (gtest main, benchmark glue).
    add_compile_options(-fsanitize=${_vt_san} -fno-omit-frame-pointer)
    add_link_options(-fsanitize=${_vt_san})
endif()
