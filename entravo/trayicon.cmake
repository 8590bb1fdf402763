# The tray icon and about box on Qt Widgets: entravo_tray. The door controller
# uses it as is; the popup notifier uses it in its popup variant.
find_package(Qt6 REQUIRED COMPONENTS Widgets)
pkg_check_modules(XCB REQUIRED IMPORTED_TARGET xcb)
include(GNUInstallDirs)

add_library(entravo_tray STATIC
  ${CMAKE_CURRENT_LIST_DIR}/trayicon.cpp
  ${CMAKE_CURRENT_LIST_DIR}/trayicon.h
  ${CMAKE_CURRENT_LIST_DIR}/icons/trayicon.qrc
)
set_target_properties(entravo_tray PROPERTIES AUTORCC ON)
target_include_directories(entravo_tray PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(entravo_tray PUBLIC Qt6::Widgets entravo_base quill PRIVATE PkgConfig::XCB)
# Deliberately not linked to the reader driver: the popup notifier shares this
# library and has no reader. The door controller hands its reader view to
# RegisterMainWndClass (DriverReaderView in trayicon.h).

# The popup notifier reads popup.ico from its working directory: ship the
# default beside the programs, in the build tree and when installed.
set(ENTRAVO_POPUP_ICON ${CMAKE_CURRENT_LIST_DIR}/icons/popup.ico)
set(_tray_icon_copies ${CMAKE_CURRENT_BINARY_DIR}/popup.ico ${VELMORA_BINARY_DIR}/popup/popup.ico)
add_custom_command(
  OUTPUT ${_tray_icon_copies}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${VELMORA_BINARY_DIR}/popup
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${ENTRAVO_POPUP_ICON} ${CMAKE_CURRENT_BINARY_DIR}/popup.ico
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${ENTRAVO_POPUP_ICON} ${VELMORA_BINARY_DIR}/popup/popup.ico
  DEPENDS ${ENTRAVO_POPUP_ICON}
  COMMENT "Copying popup.ico beside the programs")
add_custom_target(entravo_popup_icon ALL DEPENDS ${_tray_icon_copies})
add_dependencies(entravo_tray entravo_popup_icon)
install(FILES ${ENTRAVO_POPUP_ICON} DESTINATION ${CMAKE_INSTALL_BINDIR})

if(VELMORA_TESTS)
  # A stand-in for the door's main loop, driven by the GUI tests.
  add_executable(trayhost ${CMAKE_CURRENT_LIST_DIR}/tests/trayhost.cpp)
  target_link_libraries(trayhost PRIVATE entravo_tray)

  velmora_test(tray_unit_test unit
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/tray_unit_test.cpp
    LIBS entravo_tray)

  # Widgets on Qt's offscreen platform: no X server needed.
  velmora_test(tray_widget_test gui
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/tray_widget_test.cpp
    LIBS entravo_tray)
  target_compile_definitions(tray_widget_test PRIVATE TRAY_POPUP_ICON="${ENTRAVO_POPUP_ICON}")
  set_tests_properties(tray_widget_test PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen")

  # Real clicks on a real tray: Xvfb, trayer and xdotool.
  velmora_test(tray_gui_test gui
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/tray_gui_test.cpp)
  target_compile_definitions(tray_gui_test PRIVATE
    TRAYHOST_PATH="$<TARGET_FILE:trayhost>"
    TRAY_POPUP_ICON="${ENTRAVO_POPUP_ICON}"
    TRAY_LSAN_SUPP="${CMAKE_CURRENT_LIST_DIR}/tests/tray_lsan.supp")
  add_dependencies(tray_gui_test trayhost)
  set_tests_properties(tray_gui_test PROPERTIES
    ENVIRONMENT "TRAY_TEST_OUTPUT=${CMAKE_CURRENT_BINARY_DIR}/tray_gui_test.output")
endif()

# The tray of the real door controller: entravo on the reader simulator and
# a fresh database of the sandbox, clicked under Xvfb and trayer.
if(VELMORA_TESTS AND TARGET mifare AND EXISTS ${VELMORA_SOURCE_DIR}/tools/readersim/CMakeLists.txt)
  velmora_test(tray_entravo_test gui PG
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/tray_entravo_test.cpp
    LIBS readersim velmora_pgtest)
  target_include_directories(tray_entravo_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/tests)
  target_compile_definitions(tray_entravo_test PRIVATE
    ENTRAVO_PATH="$<TARGET_FILE:entravo>"
    TRAY_LSAN_SUPP="${CMAKE_CURRENT_LIST_DIR}/tests/tray_lsan.supp")
  add_dependencies(tray_entravo_test entravo)
  set_property(TEST tray_entravo_test APPEND PROPERTY ENVIRONMENT
    "TRAY_TEST_OUTPUT=${CMAKE_CURRENT_BINARY_DIR}/tray_entravo_test.output")
endif()
