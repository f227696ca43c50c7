# A plug-in file: a module the host dlopens, exporting only create_manager. Hidden visibility
# keeps our own symbols in; the version script also keeps in the standard library's template
# instantiations, which would otherwise be exported and, being unique symbols, pin the file
# in memory after dlclose. Every plug-in is recorded so that the symbol check covers it.
function(plio_add_plugin name)
    add_library(${name} MODULE ${ARGN})
    target_link_libraries(${name} PRIVATE plugin_api)
    target_link_options(${name} PRIVATE -Wl,--no-undefined
        -Wl,--version-script=${PROJECT_SOURCE_DIR}/cmake/plugin.version)
    set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/plugin.version)
    set_property(GLOBAL APPEND PROPERTY PLIO_PLUGINS ${name})
endfunction()
