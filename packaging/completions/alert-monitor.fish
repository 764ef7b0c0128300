# fish completion for alert-monitor

complete -c alert-monitor -f
complete -c alert-monitor -s h -l help -d 'Print help and exit'
complete -c alert-monitor -s V -l version -d 'Print version and exit'
complete -c alert-monitor -s c -l config -r -F -d 'Path to configuration file'
complete -c alert-monitor -l rabbitmq-url -x -a 'amqp:// amqps://' -d 'RabbitMQ URL (overrides config file)'
complete -c alert-monitor -l websocket-url -x -a 'ws:// wss://' -d 'WebSocket URL of the alert server'
complete -c alert-monitor -l api-key -x -d 'API key for authentication'
complete -c alert-monitor -l protocol -x -a 'ws\t"WebSocket (default)" quic\tQUIC' -d 'Transport protocol'
complete -c alert-monitor -l quic-url -x -a 'quic://' -d 'QUIC URL (used when --protocol quic)'
complete -c alert-monitor -s t -l tier -x -a 'A\t"Only tier A" B\t"Tiers A and B" C\t"All tiers"' -d 'Minimum quality tier to display'
complete -c alert-monitor -s n -l lines -x -d 'Number of alert lines to display'
complete -c alert-monitor -l standard -d 'Standard display mode (2 lines per alert)'
complete -c alert-monitor -s i -l interactive -d 'Interactive view: pause, scroll, filter, reorder (? lists the keys)'
complete -c alert-monitor -l record -r -F -d 'Append every received message to this file (JSON lines)'
