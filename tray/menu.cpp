// placeholder: the tray menu logic goes here
