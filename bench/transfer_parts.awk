# The parts of the virtual chip a program's instructions went to, from
# `callgrind_annotate --inclusive=no`: a line "PART INSTRUCTIONS" a part.
# A part is told by the function's name (without its arguments) and the
# object it is in.
/^ *[0-9,]+ +\(/ && !/PROGRAM TOTALS/ {
    n = $1
    gsub(",", "", n)
    name = $0
    sub(/^[^)]*\) +/, "", name)  # the count and its share
    sub(/^[^:]*:/, "", name)     # the file callgrind gives, or ???
    gsub(/\(anonymous namespace\)/, "", name)
    sub(/\(.*/, "", name)
    part = "other"
    if ($0 ~ /libvpca9685\.so\]$/) {
        if (name ~ /kernel::|adapter_ioctl/)
            part = "kernel"
        else if (name ~ /vbus::|StateFile|shared_lock|put_slot|get_slot|own_thread_id/)
            part = "transaction"
        else if (name ~ /keep_up_with_wall|pace$|event_done|controller_transfer|wall_at/)
            part = "controller"
        else if (name ~ /model::/)
            part = "model"
        else
            part = "call"
    } else if ($0 ~ /bin\/pca9685-exercise\]$|libwpi-i2c|libi2c/)
        part = "program"
    sum[part] += n
}
END { for (p in sum) print p, sum[p] }
