# quarrybin_gzipped(TARGET SOURCE OUTPUT): OUTPUT is SOURCE compressed as Debian ships manual
# pages and changelogs (best compression, no name or time stamp, so builds are reproducible).
find_program(QUARRYBIN_GZIP gzip REQUIRED)
function(quarrybin_gzipped target source output)
    add_custom_command(OUTPUT ${output}
        COMMAND ${QUARRYBIN_GZIP} -9nc ${source} > ${output}
        DEPENDS ${source}
        COMMENT "Compressing ${source}")
    add_custom_target(${target} ALL DEPENDS ${output})
endfunction()
