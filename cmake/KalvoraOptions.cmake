# Compiler flags shared by every target of the project, carried by one interface library so
# that third-party code we build never inherits our warning level.
add_library(kalvora_options INTERFACE)
target_compile_options(kalvora_options INTERFACE
    -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual
    -Wimplicit-fallthrough -Wcast-qual -Wformat=2)
if(KALVORA_WERROR)
    target_compile_options(kalvora_options INTERFACE -Werror)
endif()
target_compile_definitions(kalvora_options INTERFACE BOOST_ASIO_NO_DEPRECATED)

set(KALVORA_SANITIZER_FLAGS "")
if(KALVORA_SANITIZE)
    set(KALVORA_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined
        -fno-omit-frame-pointer)
elseif(KALVORA_TSAN)
    set(KALVORA_SANITIZER_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
    # GCC warns that TSan does not model std::atomic_thread_fence (used inside Asio).
    add_compile_options(-Wno-tsan)
endif()
if(KALVORA_FUZZ)
    if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        message(FATAL_ERROR "KALVORA_FUZZ needs clang (libFuzzer)")
    endif()
    set(KALVORA_SANITIZER_FLAGS -fsanitize=fuzzer-no-link,address,undefined
        -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
endif()
if(KALVORA_SANITIZER_FLAGS)
    add_compile_options(${KALVORA_SANITIZER_FLAGS})
    add_link_options(${KALVORA_SANITIZER_FLAGS})
endif()
if(KALVORA_FUZZ)
    add_link_options(-fsanitize=address,undefined)
endif()
