# qel_add_version_record(<target> DESCRIPTION <text> PRODUCT <text>)
# Embeds the version record (file version and strings) into an executable.
function(qel_add_version_record target)
endfunction()
