# `make install PREFIX=...` (cmake --install): the console as the updater expects to find and
# replace it. Everything it runs from is one folder, PREFIX/lib/kalvora-teacher, which an update
# swaps as a whole; the prefix itself is never replaced. PREFIX/bin/kalvora-teacher is a relative
# link into the folder, and the desktop entry and icon go where desktops look for them.
#
#   PREFIX/lib/kalvora-teacher/bin/kalvora-teacher
#   PREFIX/lib/kalvora-teacher/VERSION
#   PREFIX/lib/kalvora-teacher/share/kalvora/release-signing-key.pem   (with a release key only)
#   PREFIX/bin/kalvora-teacher -> ../lib/kalvora-teacher/bin/kalvora-teacher
#   PREFIX/share/applications/org.kalvora.teacher.desktop
#   PREFIX/share/icons/hicolor/scalable/apps/org.kalvora.teacher.svg

set(KALVORA_RELEASE_PUBLIC_KEY "" CACHE FILEPATH
    "Ed25519 public key (PEM) of the releases this installation accepts; empty: none, and the installed console cannot update itself")
set(kalvora_bundle lib/kalvora-teacher)

install(TARGETS kalvora-teacher RUNTIME DESTINATION ${kalvora_bundle}/bin)
file(WRITE ${CMAKE_BINARY_DIR}/install/VERSION "${KALVORA_DISPLAY_VERSION}\n")
install(FILES ${CMAKE_BINARY_DIR}/install/VERSION DESTINATION ${kalvora_bundle})
if(KALVORA_RELEASE_PUBLIC_KEY)
    if(NOT EXISTS "${KALVORA_RELEASE_PUBLIC_KEY}")
        message(FATAL_ERROR "KALVORA_RELEASE_PUBLIC_KEY: ${KALVORA_RELEASE_PUBLIC_KEY} does not exist")
    endif()
    install(FILES ${KALVORA_RELEASE_PUBLIC_KEY} DESTINATION ${kalvora_bundle}/share/kalvora
        RENAME release-signing-key.pem)
endif()

install(FILES ${PROJECT_SOURCE_DIR}/data/org.kalvora.teacher.svg
    DESTINATION share/icons/hicolor/scalable/apps)
# The link and the desktop entry depend on the prefix given at install time, not at configure time.
install(CODE "set(kalvora_desktop_template \"${PROJECT_SOURCE_DIR}/data/org.kalvora.teacher.desktop.in\")")
install(CODE [[
    set(root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
    file(MAKE_DIRECTORY "${root}/bin" "${root}/share/applications")
    message(STATUS "Installing: ${root}/bin/kalvora-teacher")
    file(CREATE_LINK ../lib/kalvora-teacher/bin/kalvora-teacher "${root}/bin/kalvora-teacher" SYMBOLIC)
    set(KALVORA_TEACHER_PROGRAM "${CMAKE_INSTALL_PREFIX}/bin/kalvora-teacher")
    message(STATUS "Installing: ${root}/share/applications/org.kalvora.teacher.desktop")
    configure_file("${kalvora_desktop_template}" "${root}/share/applications/org.kalvora.teacher.desktop" @ONLY)
]])
