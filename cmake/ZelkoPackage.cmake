# The Debian package of the installed tree (cpack in the build folder, or scripts/package.sh):
# zelko_<version>_amd64.deb. The shared libraries the program links are declared by
# dpkg-shlibdeps; what it talks to at run time is declared here.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zelko)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Zelko maintainers")
set(CPACK_PACKAGE_CONTACT
    "Zelko maintainers <maintainers@users.noreply.c-seed-b673ae56.example>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Debug info stays in the build tree; the package carries stripped binaries.
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "keeps the clipboards of the computers on one LAN in step")
# The long description; CPack puts the summary above it and indents it as the control file wants
# (an empty line becomes the paragraph break " .").
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Computers configured with the same PIN find each other by DNS-SD, prove the
PIN and link over TLS; from then on what is copied on one of them (text with
its HTML and RTF forms, images, files and folders) becomes the clipboard of
every linked computer. File bodies stay on the computer they were copied on
and are read in byte ranges only when a program pastes them.

Zelko runs in the tray of a desktop session and speaks the same protocol as
its Windows version.")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Discovery goes through the Avahi daemon. Without fusermount3 remote files are fetched whole
# into the cache folder instead of being read lazily through the mount; without the CA bundle
# update checks over HTTPS fail: the program still links and syncs without either.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "avahi-daemon")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fuse3, ca-certificates")
include(CPack)
