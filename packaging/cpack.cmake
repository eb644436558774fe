# The Debian package, built by "cpack -G DEB" in a configured build tree.
# It holds the install rules of packaging/CMakeLists.txt (the "application"
# component) under /usr; its Depends are worked out by dpkg-shlibdeps from
# the libraries the executable actually links.
#
# No maintainer scripts: Debian's file triggers refresh the hicolor icon
# cache and the desktop database when the package adds or removes files
# there.

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME "brightloom-groupware")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "Corvane")
set(CPACK_PACKAGE_CONTACT "Brightloom Groupware maintainers <support@fernhold.ph>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
# Debian wants the long description in lines of under 80 characters.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "One workspace window for Mail, Suite (files and documents), Chat/Meet,"
  "Calendar and Contacts of the Brightloom groupware service."
  ""
  "It works offline first: the workspace keeps its state on this computer and"
  "queues what the service must carry out until a sync check replays it"
  "online. The session token is kept in the desktop's secret store.")

set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};application;/")
set(CPACK_STRIP_FILES ON)
# Folders the packager creates itself would otherwise follow the umask of
# whoever runs cpack.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://cloud.fernhold.ph/")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The engine runs web content inside bubblewrap, with D-Bus reached through xdg-dbus-proxy; the
# app turns that sandbox on, and without these programs no page would load. They are programs,
# not libraries, so dpkg-shlibdeps can't find them; CPack adds its findings to these.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "bubblewrap, xdg-dbus-proxy")
# Not needed to run, but what a desktop user expects: a Secret Service to keep the session across
# restarts, and the type face the page's style sheet asks for first.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring | keepassxc, fonts-inter")

include(CPack)
