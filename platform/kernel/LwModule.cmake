# lw_module_sources(<target> <module name>)
#
# Marks the sources of <target> as the code of kernel module <module name>:
# kmem allocations made by that code are charged to the module and its
# callouts enter the module's perimeter, whichever thread runs it
# (<sys/lwmod.h>).  Every driver and misc module library calls it.
function(lw_module_sources target modname)
  target_compile_definitions(${target} PRIVATE LW_MODNAME="${modname}")
  target_link_libraries(${target} PUBLIC lwkernel)
endfunction()
