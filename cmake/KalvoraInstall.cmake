# `make install PREFIX=...` (cmake --install): the console as the updater expects to find and
# replace it, and the student program beside it. Everything a program runs from is one folder,
# PREFIX/lib/<program>, which an update of the console swaps as a whole; the prefix itself is
# never replaced. PREFIX/bin/<program> is a relative link into the folder, and the desktop entry
# and icon go where desktops look for them.
#
#   PREFIX/lib/kalvora-teacher/bin/kalvora-teacher
#   PREFIX/lib/kalvora-teacher/VERSION
#   PREFIX/lib/kalvora-teacher/share/kalvora/release-signing-key.pem   (with a release key only)
#   PREFIX/bin/kalvora-teacher -> ../lib/kalvora-teacher/bin/kalvora-teacher
#   PREFIX/share/applications/org.kalvora.teacher.desktop
#   PREFIX/share/icons/hicolor/scalable/apps/org.kalvora.teacher.svg
#   PREFIX/lib/kalvora-student/bin/kalvora-student, PREFIX/lib/kalvora-student/VERSION
#   PREFIX/bin/kalvora-student -> ../lib/kalvora-student/bin/kalvora-student
#   PREFIX/share/applications/org.kalvora.student.desktop
#   PREFIX/share/icons/hicolor/scalable/apps/org.kalvora.student.svg
#   PREFIX/lib/kalvora-student/bin/kalvora-studentd
#   PREFIX/sbin/kalvora-studentd -> ../lib/kalvora-student/bin/kalvora-studentd

set(KALVORA_RELEASE_PUBLIC_KEY "" CACHE FILEPATH
    "Ed25519 public key (PEM) of the releases this installation accepts; empty: none, and the installed console cannot update itself")
file(WRITE ${CMAKE_BINARY_DIR}/install/VERSION "${KALVORA_DISPLAY_VERSION}\n")

# `program` into its folder with its version, the link in bin/, and the desktop entry made from
# data/<identifier>.desktop.in (@KALVORA_PROGRAM@: the link) with the icon data/<identifier>.svg.
# All in the install component named after the program, so that a release of one program
# (scripts/release-archive) installs it without building the other.
function(kalvora_install_program program identifier)
    install(TARGETS ${program} RUNTIME DESTINATION lib/${program}/bin COMPONENT ${program})
    install(FILES ${CMAKE_BINARY_DIR}/install/VERSION DESTINATION lib/${program} COMPONENT ${program})
    install(FILES ${PROJECT_SOURCE_DIR}/data/${identifier}.svg
        DESTINATION share/icons/hicolor/scalable/apps COMPONENT ${program})
    # The link and the desktop entry depend on the prefix given at install time, not at
    # configure time.
    install(CODE "set(kalvora_program \"${program}\")
        set(kalvora_desktop_template \"${PROJECT_SOURCE_DIR}/data/${identifier}.desktop.in\")
        set(kalvora_desktop_file \"${identifier}.desktop\")" COMPONENT ${program})
    install(CODE [[
        set(root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
        file(MAKE_DIRECTORY "${root}/bin" "${root}/share/applications")
        message(STATUS "Installing: ${root}/bin/${kalvora_program}")
        file(CREATE_LINK ../lib/${kalvora_program}/bin/${kalvora_program} "${root}/bin/${kalvora_program}" SYMBOLIC)
        set(KALVORA_PROGRAM "${CMAKE_INSTALL_PREFIX}/bin/${kalvora_program}")
        message(STATUS "Installing: ${root}/share/applications/${kalvora_desktop_file}")
        configure_file("${kalvora_desktop_template}" "${root}/share/applications/${kalvora_desktop_file}" @ONLY)
    ]] COMPONENT ${program})
endfunction()

kalvora_install_program(kalvora-teacher org.kalvora.teacher)
if(KALVORA_RELEASE_PUBLIC_KEY)
    if(NOT EXISTS "${KALVORA_RELEASE_PUBLIC_KEY}")
        message(FATAL_ERROR "KALVORA_RELEASE_PUBLIC_KEY: ${KALVORA_RELEASE_PUBLIC_KEY} does not exist")
    endif()
    install(FILES ${KALVORA_RELEASE_PUBLIC_KEY} DESTINATION lib/kalvora-teacher/share/kalvora
        RENAME release-signing-key.pem COMPONENT kalvora-teacher)
endif()
# Installed on every lab machine. From `make install` it starts at login once each student
# account has run `kalvora-student --install-autostart`; from the Debian package, at every login
# as the service's agent (README).
kalvora_install_program(kalvora-student org.kalvora.student)
# The lab's system service goes into the agent's folder: the agent it starts by default is the
# one beside it, so the two always come from the same build. Administrators look for a daemon
# in sbin/, hence the link. The Debian package adds its unit and configuration (packaging/student).
install(TARGETS kalvora-studentd RUNTIME DESTINATION lib/kalvora-student/bin COMPONENT kalvora-student)
install(CODE [[
    set(root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
    file(MAKE_DIRECTORY "${root}/sbin")
    message(STATUS "Installing: ${root}/sbin/kalvora-studentd")
    file(CREATE_LINK ../lib/kalvora-student/bin/kalvora-studentd "${root}/sbin/kalvora-studentd" SYMBOLIC)
]] COMPONENT kalvora-student)
