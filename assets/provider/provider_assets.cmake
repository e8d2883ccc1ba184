# The provider window's pages, packed into the program as raw deflate when it is built.
# jx_add_provider_assets(TARGET) adds the generated table to TARGET (services/provider_assets.h).

find_package(ZLIB REQUIRED)

set(JX_PROVIDER_ASSET_ROOT ${CMAKE_CURRENT_LIST_DIR})
# Sorted byte for byte: the table keeps this order.
set(JX_PROVIDER_ASSET_PATHS
    /providers/crossdesk/COPYING
    /providers/crossdesk/LICENSE
    /providers/crossdesk/NOTICE.md
    /providers/crossdesk/clipboard.js
    /providers/crossdesk/control.js
    /providers/crossdesk/display_resolutions.js
    /providers/crossdesk/file_browser.js
    /providers/crossdesk/file_download.js
    /providers/crossdesk/file_download_sw.js
    /providers/crossdesk/file_manager.css
    /providers/crossdesk/file_manager.js
    /providers/crossdesk/file_transfer.js
    /providers/crossdesk/icons/crossdesk-180-circle.png
    /providers/crossdesk/index.html
    /providers/crossdesk/provider.js
    /providers/crossdesk/session_controls.js
    /providers/crossdesk/styles.css
    /providers/crossdesk/turn_credentials.js
    /providers/crossdesk/web_client.js
    /providers/nodes/Osmium.md
    /providers/nodes/index.html
    /providers/nodes/nodes.css
    /providers/nodes/nodes.mjs)

if(NOT TARGET jx_pack_provider_assets)
  add_executable(jx_pack_provider_assets ${CMAKE_CURRENT_LIST_DIR}/pack_provider_assets.cpp)
  target_link_libraries(jx_pack_provider_assets PRIVATE ZLIB::ZLIB)
endif()

function(jx_add_provider_assets target)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/provider_assets_data.cpp)
  set(files)
  foreach(p IN LISTS JX_PROVIDER_ASSET_PATHS)
    list(APPEND files ${JX_PROVIDER_ASSET_ROOT}${p})
  endforeach()
  add_custom_command(
    OUTPUT ${out}
    COMMAND jx_pack_provider_assets ${out} ${JX_PROVIDER_ASSET_ROOT} ${JX_PROVIDER_ASSET_PATHS}
    DEPENDS jx_pack_provider_assets ${files}
    COMMENT "Packing the provider window's pages")
  target_sources(${target} PRIVATE ${out})
  set_source_files_properties(${out} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  target_link_libraries(${target} PUBLIC ZLIB::ZLIB)
endfunction()
