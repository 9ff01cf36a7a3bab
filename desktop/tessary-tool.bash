# bash completion for tessary-tool: commands, their options and operations, picture files.

_tessary_tool() {
    local cur prev words cword
    _init_completion || return

    # Pictures the core and the imaging library read; outputs by what the tool writes.
    local inputs='@(bmp|dib|ico|cur|png|gif|tga|jpg|jpeg|jpe|wmf|emf|apm|tif|tiff|webp|avif|heic|heif|svg|icns|pnm|pbm|pgm|ppm|xpm|xbm|qtif)'
    local outputs='@(bmp|pam|png|tga|jpg|jpeg)'

    local command='' i
    for ((i = 1; i < cword; i++)); do
        case ${words[i]} in
            --dpi) ((i++)) ;;
            --no-imaging) ;;
            *) command=${words[i]}; break ;;
        esac
    done

    case $prev in
        --dpi) COMPREPLY=($(compgen -W '72 96 150 192 300 600' -- "$cur")); return ;;
        --quality)
            if [[ $command == render ]]; then
                COMPREPLY=($(compgen -W 'nearest bilinear high' -- "$cur"))
            else
                COMPREPLY=($(compgen -W '50 75 90 95 100' -- "$cur"))
            fi
            return ;;
        --mode) COMPREPLY=($(compgen -W 'fit fit-up stretch actual' -- "$cur")); return ;;
        --filter) COMPREPLY=($(compgen -W '0 1 2 3 4 5 6' -- "$cur")); return ;;
        --date) COMPREPLY=($(compgen -W 'now' -- "$cur")); return ;;
        --background)
            [[ $command == render ]] && COMPREPLY=($(compgen -W 'checker' -- "$cur"))
            return ;;
        --align) COMPREPLY=($(compgen -W 'left centre right' -- "$cur")); return ;;
        mirror) COMPREPLY=($(compgen -W 'x y xy' -- "$cur")); return ;;
        region) COMPREPLY=($(compgen -W '0 1 2' -- "$cur")); return ;;
        rotate) COMPREPLY=($(compgen -W '90 180 270' -- "$cur")); return ;;
        --size|--angle|--opacity|--grey|--light|--title|--author|--description|--copyright|--software|--comment|--text|--font|--color|--at|grey|light|blend|shadow|transparent|text)
            return ;;
    esac

    case $command in
        '')
            COMPREPLY=($(compgen -W 'info convert apply render help --no-imaging --dpi --help' -- "$cur")) ;;
        help)
            COMPREPLY=($(compgen -W 'info convert apply render' -- "$cur")) ;;
        info)
            if [[ $cur == -* ]]; then
                COMPREPLY=($(compgen -W '--properties --help' -- "$cur"))
            else
                _filedir "$inputs"
            fi ;;
        convert)
            if [[ $cur == -* ]]; then
                COMPREPLY=($(compgen -W '--force --colour --quality --rle --reduce --premultiplied --filter --title --author
                    --description --copyright --software --comment --text --date --background --help' -- "$cur"))
            else
                _filedir "$inputs"
                [[ $cur == *.* ]] && _filedir "$outputs"
            fi ;;
        render)
            if [[ $cur == -* ]]; then
                COMPREPLY=($(compgen -W '--force --size --mode --angle --opacity --grey --light --quality
                    --background --help' -- "$cur"))
            else
                _filedir "$inputs"
            fi ;;
        apply)
            if [[ $cur == -* ]]; then
                COMPREPLY=($(compgen -W '--force --reencode --help --revert --font --color --background --align --at --angle
                    --opacity' -- "$cur"))
            else
                COMPREPLY=($(compgen -W 'grey invert transparent mirror light rotate blend shadow trim mask region text' -- "$cur"))
                _filedir "$inputs"
            fi ;;
    esac
} &&
    complete -F _tessary_tool tessary-tool
